#include "content/decoy_form.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "content/docx_document.h"
#include "korvane/file.h"
#include "korvane/log.h"

namespace QMT::Module::DecoyForm {
namespace {

using Bytes = std::string_view;

// Everything `PdfDocument::Build` writes before the first font's name.
constexpr Bytes kPdfOpening =
    "%PDF-1.5\n\n1 0 obj\n<<\n   /Type     /Font\n   /Subtype  /Type1\n   /BaseFont /";
constexpr Bytes kPdfEnd = "\n%%EOF\n";
constexpr Bytes kStartXref = "startxref\n";
constexpr Bytes kXref = "xref\n0 ";

constexpr Bytes kLocalHeader("PK\x03\x04", 4);
constexpr Bytes kCentralHeader("PK\x01\x02", 4);
constexpr Bytes kEndOfDirectory("PK\x05\x06", 4);
constexpr size_t kEndOfDirectoryLength = 22;
constexpr size_t kCentralHeaderLength = 46;
constexpr size_t kLocalHeaderLength = 30;

bool IsPrefixOf(Bytes text, Bytes whole) {
  return text.size() <= whole.size() && whole.substr(0, text.size()) == text;
}

uint32_t Little16(Bytes bytes, size_t at) {
  return static_cast<uint8_t>(bytes[at]) |
         static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8;
}

uint32_t Little32(Bytes bytes, size_t at) {
  return Little16(bytes, at) | Little16(bytes, at + 2) << 16;
}

// A complete PDF: its trailer's "startxref" names the offset of the
// cross-reference table.
bool IsCompletePdf(Bytes file) {
  const size_t digitsEnd = file.size() - kPdfEnd.size();
  size_t digitsStart = digitsEnd;
  while (digitsStart > 0 && file[digitsStart - 1] >= '0' && file[digitsStart - 1] <= '9') {
    --digitsStart;
  }
  if (digitsStart == digitsEnd || digitsEnd - digitsStart > 9 || digitsStart < kStartXref.size() ||
      file.substr(digitsStart - kStartXref.size(), kStartXref.size()) != kStartXref) {
    return false;
  }
  size_t offset = 0;
  for (size_t i = digitsStart; i < digitsEnd; ++i) offset = offset * 10 + (file[i] - '0');
  return offset < digitsStart && file.substr(offset, kXref.size()) == kXref;
}

bool MatchesPdf(Bytes file) {
  if (IsPrefixOf(file, kPdfOpening)) return true;
  // Past its opening, a PDF that does not end as one was cut short while
  // being written; one that ends as one must end as ours.
  if (file.substr(0, kPdfOpening.size()) != kPdfOpening) return false;
  const bool endsAsAPdf =
      file.size() >= kPdfEnd.size() && file.substr(file.size() - kPdfEnd.size()) == kPdfEnd;
  return !endsAsAPdf || IsCompletePdf(file);
}

// The archive's central directory, found through the end record that closes
// the file, lists exactly the package's parts in order.
bool IsCompletePackage(Bytes file) {
  if (file.size() < kEndOfDirectoryLength) return false;
  const size_t end = file.size() - kEndOfDirectoryLength;
  const Bytes record = file.substr(end);
  if (record.substr(0, 4) != kEndOfDirectory || Little16(record, 4) != 0 ||
      Little16(record, 6) != 0 || Little16(record, 8) != DocxDocument::kPartCount ||
      Little16(record, 10) != DocxDocument::kPartCount || Little16(record, 20) != 0) {
    return false;
  }
  const size_t directorySize = Little32(record, 12);
  size_t at = Little32(record, 16);
  if (at > end || end - at != directorySize) return false;
  for (const char* name : DocxDocument::kPartNames) {
    if (end - at < kCentralHeaderLength || file.substr(at, 4) != kCentralHeader) return false;
    const size_t nameLength = Little16(file, at + 28);
    const size_t entryLength =
        kCentralHeaderLength + nameLength + Little16(file, at + 30) + Little16(file, at + 32);
    if (end - at < entryLength || file.substr(at + kCentralHeaderLength, nameLength) != name) {
      return false;
    }
    at += entryLength;
  }
  return at == end;
}

bool MatchesDocx(Bytes file) {
  // The opening of the first part's local header: signature, name length,
  // name; the fields between vary.
  const Bytes firstName = DocxDocument::kPartNames[0];
  if (!IsPrefixOf(file.substr(0, kLocalHeader.size()), kLocalHeader)) return false;
  if (file.size() >= 28 && Little16(file, 26) != firstName.size()) return false;
  if (file.size() > kLocalHeaderLength &&
      !IsPrefixOf(file.substr(kLocalHeaderLength, firstName.size()), firstName)) {
    return false;
  }
  // A package whose end record closes the file must be ours whole. Without
  // an end record, or with one cut short, it was cut short while written;
  // an end record followed by more (a comment, appended data) is not ours.
  const size_t endRecord = file.rfind(kEndOfDirectory);
  if (endRecord == Bytes::npos || endRecord + kEndOfDirectoryLength > file.size()) return true;
  return endRecord + kEndOfDirectoryLength == file.size() && IsCompletePackage(file);
}

bool IsRandomText(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool MatchesFiller(Bytes file) {
  // The text is written at once and the zeros added after it, so the text
  // alone is a filler cut short; any other size is one the creator draws.
  if (file.size() != kFillerTextLength &&
      (file.size() < kFillerBaseSize || file.size() > kFillerMaxSize)) {
    return false;
  }
  for (size_t i = 0; i < kFillerTextLength; ++i) {
    if (!IsRandomText(file[i])) return false;
  }
  for (size_t i = kFillerTextLength; i < file.size(); ++i) {
    if (file[i] != '\0') return false;
  }
  return true;
}

}  // namespace

Kind KindOfExtension(const Korvane::Utils::String& extension) {
  if (extension.Compare(".pdf", true) == 0) return Kind::kPdf;
  if (extension.Compare(".docx", true) == 0) return Kind::kDocx;
  return Kind::kFiller;
}

Kind KindOfPath(const Korvane::Utils::String& path) {
  const char* text = path.GetText();
  if (text == nullptr) return Kind::kFiller;
  const char* dot = std::strrchr(text, '.');
  const char* separator = std::strrchr(text, '\\');
  if (dot == nullptr || (separator != nullptr && dot < separator)) return Kind::kFiller;
  return KindOfExtension(Korvane::Utils::String(dot));
}

bool Matches(Kind kind, const uint8_t* bytes, size_t length) {
  if (length > kMaxDecoyBytes || (bytes == nullptr && length != 0)) return false;
  // A file created but not yet written.
  if (length == 0) return true;
  const Bytes file(reinterpret_cast<const char*>(bytes), length);
  switch (kind) {
    case Kind::kPdf:
      return MatchesPdf(file);
    case Kind::kDocx:
      return MatchesDocx(file);
    case Kind::kFiller:
      return MatchesFiller(file);
  }
  return false;
}

namespace {

// What opening the file at a decoy's name found, when it could not be
// opened.
Reading NotOpened(const Korvane::OS::File& file) {
  // A link the walk refuses, a folder, a device: not what was planted.
  return file.LastError() == ENOENT || file.LastError() == ENOTDIR ? Reading::kMissing
                                                                   : Reading::kOther;
}

// Reads the opened file (never more than the largest decoy) and checks it
// against the form for `path`'s extension.
Reading ReadOpened(Korvane::OS::File& file, const Korvane::Utils::String& path,
                   Korvane::OS::FileIdentity& identity) {
  if (!file.GetIdentity(identity) || identity.size > kMaxDecoyBytes) return Reading::kOther;
  std::vector<uint8_t> content;
  // The module heap answers an exhausted host allocator with bad_alloc; a
  // file that cannot be read is not taken for a decoy.
  try {
    content.resize(static_cast<size_t>(identity.size));
  } catch (const std::bad_alloc&) {
    KLOG_ERROR("decoy cannot be examined: no memory", path);
    return Reading::kOther;
  }
  uint64_t read = 0;
  file.Read(content.data(), content.size(), &read);
  if (read != identity.size) return Reading::kOther;
  return Matches(KindOfPath(path), content.data(), content.size()) ? Reading::kDecoy
                                                                   : Reading::kOther;
}

}  // namespace

Reading Read(const Korvane::Utils::String& path, bool native, Korvane::OS::FileIdentity& identity) {
  Korvane::OS::File file;
  if (!file.OpenRead(path, native)) return NotOpened(file);
  return ReadOpened(file, path, identity);
}

Reading Read(const Korvane::OS::Folder& folder, const char* name,
             const Korvane::Utils::String& path, Korvane::OS::FileIdentity& identity) {
  Korvane::OS::File file;
  if (!folder.OpenFileRead(name, file)) return NotOpened(file);
  return ReadOpened(file, path, identity);
}

}  // namespace QMT::Module::DecoyForm
