// Writing one decoy file and recording it in the registry.
#include <cerrno>
#include <cstdlib>

#include "decoy_documents.h"
#include "decoy_engine.h"
#include "korvane/file.h"
#include "korvane/file_system.h"
#include "korvane/log.h"
#include "korvane/path.h"
#include "registry.h"

namespace QMT::Module {
namespace {

using Korvane::Types::UInt128;
using Korvane::Utils::String;

constexpr uint32_t kFolderRoom = 255;
constexpr uint32_t kFolderBufferBytes = 512;
constexpr uint32_t kFillerTextLength = 4096;
constexpr uint64_t kFillerBaseSize = 100000;
constexpr uint32_t kFillerSizeRange = 200000;
// Draws count with 15 bits, whatever the C runtime's RAND_MAX: a 31-bit
// generator would otherwise make filler decoys up to 299999 bytes long
// instead of at most 132767.
constexpr uint32_t kDrawMask = 0x7FFF;

void WritePdf(Korvane::OS::File& file) {
  PdfDocument pdf;
  DecoyDocuments::FillPdf(pdf);
  const String bytes = pdf.Build();
  file.Write(bytes.GetText(), bytes.Len(), nullptr);
}

void WriteDocx(Korvane::OS::File& file, const String& path) {
  DocxDocument docx;
  docx.SetPath(path);
  DecoyDocuments::FillDocx(docx);
  docx.Write(file);
}

void WriteFiller(Korvane::OS::File& file) {
  String text;
  text.Grow(kFillerTextLength);
  text.FillRandom();
  file.Write(text.GetText(), text.Len(), nullptr);
  const uint32_t r = static_cast<uint32_t>(std::rand()) & kDrawMask;
  file.Resize(kFillerBaseSize + r % kFillerSizeRange);
}

}  // namespace

void DecoyEngine::CreateDecoy(const String& path, const String& extension) {
  if (Korvane::OS::FileSystem::FileExists(path, false)) {
    KLOG_INFO("decoy path already exists", path);
    return;
  }
  char folder[kFolderBufferBytes] = {};
  if (!Korvane::OS::Path::CopyDirectoryName(path.GetText(), folder, kFolderRoom, false)) {
    KLOG_INFO("decoy path has no folder", path);
    return;
  }
  const UInt128 folderKey = Registry::FolderKey(folder);

  StringList folderPaths;
  Get(folderKey, folderPaths);
  const bool alreadyListed = folderPaths.IsValid() && folderPaths.Contains(path);
  if (!alreadyListed && !folderPaths.Add(path)) {
    KLOG_ERROR("folder list cannot take the decoy", path);
  }
  Set(folderKey, folderPaths, true);

  // Created exclusively and never through a link: something that appeared at
  // the path since the check above is left alone and forgotten again, so that
  // removal never deletes a file the module did not write.
  Korvane::OS::File file;
  if (!file.CreateNew(path, false) && errno == EEXIST) {
    KLOG_INFO("decoy path appeared before creation", path);
    if (!alreadyListed) {
      StringList previous;
      Get(folderKey, previous);
      StringList restored;
      const uint32_t count = previous.Count();
      for (uint32_t i = 0; i < count; ++i) {
        String entry;
        if (previous.Get(i, entry) && entry != path) restored.Add(entry);
      }
      Set(folderKey, restored, true);
    }
    return;
  }

  if (extension.Compare(".pdf", true) == 0) {
    WritePdf(file);
  } else if (extension.Compare(".docx", true) == 0) {
    WriteDocx(file, path);
  } else {
    WriteFiller(file);
  }
  file.Close();
  Save();
}

}  // namespace QMT::Module
