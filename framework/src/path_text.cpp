// Path texts: joining, cutting and splitting paths in the Windows form or
// the platform's own form, the same on every platform.
#include <algorithm>
#include <cstring>
#include <utility>

#include "framework/src/case_folding.h"
#include "framework/src/path_text.h"
#include "korvane/path.h"

namespace Korvane::OS {
namespace PathText {

// A text shorter than the word stops the loop at its own NUL, which differs from the word's
// character there, so nothing past its end is read.
bool StartsWithFolded(const char* text, const char* word) {
  for (; *word != '\0'; ++text, ++word) {
    if (FoldAscii(*text) != FoldAscii(*word)) return false;
  }
  return true;
}

size_t PlaceholderAt(const char* text) {
  if (*text != '%') return kPlaceholderCount;
  for (size_t index = 0; index < kPlaceholderCount; ++index) {
    if (StartsWithFolded(text, kPlaceholders[index])) return index;
  }
  return kPlaceholderCount;
}

// The root is matched with exact letter case, and "${P}x" is refused. The character after the root
// is read only once all four root characters matched, so a shorter text is not overrun.
bool StartsWithDataFolderRoot(const char* text) {
  return std::strncmp(text, kDataFolderRoot, kDataFolderRootLength) == 0 &&
         (text[kDataFolderRootLength] == '\0' || IsSeparator(text[kDataFolderRootLength], false));
}

uint32_t LastSeparator(const char* text, uint32_t from, uint32_t end, bool native) {
  // The index stays one above the position tested, so the unsigned counter can stop at 0 without
  // wrapping. The position `from` itself is included.
  for (uint32_t index = end; index > from; --index) {
    if (IsSeparator(text[index - 1], native)) return index - 1;
  }
  return kNoPosition;
}

bool Truncate(Utils::String& text, uint32_t length) {
  // The cut is made in a separate string, so the original survives a failed allocation. A null
  // text gives a null cut and therefore false.
  Utils::String cut(text.GetText(), static_cast<int32_t>(length), false);
  if (cut.IsNull()) return false;
  text = std::move(cut);
  return true;
}

}  // namespace PathText

namespace {

using namespace PathText;
using Utils::String;

// Length of the root at the start of `text`: "X:\" 3, "X:" 2, "${P}" 4, a
// leading separator 1 (the only root of a POSIX path); 0 for none.
uint32_t RootLength(const char* text, uint32_t length, bool native) {
  if (length > 0 && IsSeparator(text[0], native)) return 1;
  if (native && !kNativeIsWindowsForm) return 0;
  if (length >= 2 && IsAsciiLetter(text[0]) && text[1] == ':') {
    return length >= 3 && IsSeparator(text[2], false) ? 3 : 2;
  }
  // Reached for a relative path in the Windows form as well, which then has a root of length 0.
  return StartsWithDataFolderRoot(text) ? kDataFolderRootLength : 0;
}

// End of the folder part of `text`, or kNoPosition for a bare name.
uint32_t DirectoryNameEnd(const char* text, uint32_t length, bool native) {
  const uint32_t separator = LastSeparator(text, 0, length, native);
  // "C:a" has no separator, so it counts as a bare name although it has a root.
  if (separator == kNoPosition) return kNoPosition;
  const uint32_t root = RootLength(text, length, native);
  uint32_t end = separator;
  while (end > root && IsSeparator(text[end - 1], native)) --end;
  // In "C:\a" the separator at 2 belongs to the root of length 3; the folder is then "C:\" and not
  // "C:".
  return end < root ? root : end;
}

// Finds where the last component starts; false when nothing follows the last separator or the
// root, as in "a\" or "C:".
bool FileNameStart(const char* text, uint32_t length, bool native, uint32_t& start) {
  const uint32_t separator = LastSeparator(text, 0, length, native);
  const uint32_t root = RootLength(text, length, native);
  start = separator == kNoPosition ? 0 : separator + 1;
  // "C:a.txt" has no separator, so the start moves from 0 to 2, past the drive.
  if (start < root) start = root;
  return start < length;
}

}  // namespace

bool Path::PathCanBeExpanded(const char* path) {
  if (path == nullptr) return false;
  for (; *path != '\0'; ++path) {
    // A placeholder counts at any position of the path; a lone percent sign does not.
    if (PathText::PlaceholderAt(path) != PathText::kPlaceholderCount) return true;
  }
  return false;
}

// Adds a separator only when the path is not empty and does not already end in one. A separator at
// the start of the component is kept as it is.
bool Path::Join(String& path, const char* component, bool native) {
  if (component == nullptr) return false;
  const uint32_t length = path.Len();
  if (length > 0 && !IsSeparator(path.GetChar(length - 1), native)) {
    if (!path.AddChar(native ? kNativeSeparator : '\\')) return false;
    if (!path.Add(component)) {
      // Takes the added separator off again when the component could not follow it.
      Truncate(path, length);
      return false;
    }
    return true;
  }
  return path.Add(component);
}

// Removes the last component with the separators around it, but keeps the root: "C:\a\b\" becomes
// "C:\a", then "C:\", and the next call returns false.
bool Path::RemoveLast(String& path, bool native) {
  const char* text = path.GetText();
  if (text == nullptr) return false;
  const uint32_t root = RootLength(text, path.Len(), native);
  uint32_t end = path.Len();
  while (end > root && IsSeparator(text[end - 1], native)) --end;
  if (end <= root) return false;
  // The search starts after the root, so the root's own separator is not taken for one between
  // components.
  const uint32_t separator = LastSeparator(text, root, end, native);
  uint32_t newEnd = separator == kNoPosition ? root : separator;
  while (newEnd > root && IsSeparator(text[newEnd - 1], native)) --newEnd;
  return Truncate(path, newEnd);
}

bool Path::CopyDirectoryName(const char* path, char* buffer, uint32_t size, bool native) {
  if (path == nullptr || buffer == nullptr) return false;
  const uint32_t end = DirectoryNameEnd(path, static_cast<uint32_t>(std::strlen(path)), native);
  // The terminator needs a byte too, so a folder of 10 characters requires a size of at least 11.
  // On failure the buffer is not touched.
  if (end == kNoPosition || end >= size) return false;
  std::memcpy(buffer, path, end);
  buffer[end] = '\0';
  return true;
}

bool Path::CopyDirectoryName(const String& path, String& folder, bool native) {
  if (path.IsNull()) return false;
  const uint32_t end = DirectoryNameEnd(path.GetText(), path.Len(), native);
  if (end == kNoPosition) return false;
  // The result is complete before `folder` is replaced, so both arguments may be the same object.
  String result(path.GetText(), static_cast<int32_t>(end), false);
  if (result.IsNull()) return false;
  folder = std::move(result);
  return true;
}

bool Path::CopyFileName(const char* path, String& name, bool native) {
  if (path == nullptr) return false;
  const auto length = static_cast<uint32_t>(std::strlen(path));
  uint32_t start = 0;
  if (!FileNameStart(path, length, native, start)) return false;
  return name.Set(path + start, static_cast<int32_t>(length - start));
}

bool Path::CopyFileName(const String& path, String& name, bool native) {
  if (path.IsNull()) return false;
  uint32_t start = 0;
  if (!FileNameStart(path.GetText(), path.Len(), native, start)) return false;
  return name.Set(path.GetText() + start, static_cast<int32_t>(path.Len() - start));
}

// Brings a path to the form in which two paths are compared: "C:\Docs\A.txt" becomes
// "c:\docs\a.txt" on Windows and "c:\docs\A.txt" elsewhere.
void Path::FoldForComparison(String& path) {
  const char* text = path.GetText();
  if (text == nullptr) return;
  uint32_t nameStart = 0;
  for (uint32_t i = 0; i < path.Len(); ++i) {
    if (IsSeparator(text[i], false)) nameStart = i + 1;
  }
  // Names are compared as the file system compares them: on Windows
  // without regard to case, as the naming rules lower-case them (ASCII
  // only); elsewhere exactly.
  const bool asciiFolders =
      std::none_of(text, text + nameStart, [](char c) { return (c & 0x80) != 0; });
  // A path without folders counts as having ASCII folders, since the tested range is empty.
  // Lower-casing in place needs no allocation.
  if (asciiFolders && kNativeIsWindowsForm) {
    path.ConvertToLower();
    return;
  }
  String folded;
  if (asciiFolders) {
    // Most folders are ASCII: one copy, folded in place.
    if (!folded.Set(text, static_cast<int32_t>(nameStart))) return;
    folded.ConvertToLower();
  } else if (!folded.Set("") || !Text::AppendFolded(text, nameStart, folded)) {
    // The path is replaced only by the move at the end, so a failed step leaves its original text.
    return;
  }
  if (!folded.Add(text + nameStart)) return;
  // The folder part is already folded; this pass is needed for the file name.
  if (kNativeIsWindowsForm) folded.ConvertToLower();
  path = std::move(folded);
}

}  // namespace Korvane::OS
