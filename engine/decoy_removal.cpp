#include "engine/decoy_removal.h"

#include <cerrno>
#include <new>
#include <vector>

#include "content/decoy_form.h"
#include "engine/registry/registry.h"
#include "korvane/file.h"
#include "korvane/file_system.h"
#include "korvane/log.h"

namespace QMT::Module {
namespace {

using Korvane::OS::FileIdentity;
using Korvane::OS::FileSystem;
using Korvane::Utils::String;

// What reading the file at a decoy's name found.
enum class Reading { kDecoy, kOther, kMissing };

// Reads the file at `path` (never more than the largest decoy) and tells
// whether it is of the decoy form for the path's extension; for a decoy,
// `identity` is that of the very file read.
Reading ReadDecoyForm(const String& path, FileIdentity& identity) {
  Korvane::OS::File file;
  if (!file.OpenRead(path, false)) {
    // A link the walk refuses, a folder, a device: not what was planted.
    return file.LastError() == ENOENT || file.LastError() == ENOTDIR ? Reading::kMissing
                                                                     : Reading::kOther;
  }
  if (!file.GetIdentity(identity) || identity.size > DecoyForm::kMaxDecoyBytes) {
    return Reading::kOther;
  }
  std::vector<uint8_t> content;
  // The module heap answers an exhausted host allocator with bad_alloc; a
  // file that cannot be read is kept.
  try {
    content.resize(static_cast<size_t>(identity.size));
  } catch (const std::bad_alloc&) {
    KLOG_ERROR("decoy cannot be examined: no memory", path);
    return Reading::kOther;
  }
  uint64_t read = 0;
  file.Read(content.data(), content.size(), &read);
  if (read != identity.size) return Reading::kOther;
  return DecoyForm::Matches(DecoyForm::KindOfPath(path), content.data(), content.size())
             ? Reading::kDecoy
             : Reading::kOther;
}

Removal Kept(const String& path) {
  KLOG_WARNING("not the decoy planted at its name: kept and unlisted", path);
  static_assert(Korvane::Log::Fnv1a("not the decoy planted at its name: kept and unlisted",
                                    false) == Registry::kKeptFileMessageId);
  return Removal::kKept;
}

}  // namespace

Removal RemoveDecoyFile(const String& path, const FileIdentity& written) {
  switch (FileSystem::DeleteFileIfIdentical(path, written, false)) {
    case FileSystem::ConditionalDelete::kDeleted:
      return Removal::kRemoved;
    case FileSystem::ConditionalDelete::kMissing:
      return Removal::kGone;
    case FileSystem::ConditionalDelete::kDifferent:
      return Kept(path);
    case FileSystem::ConditionalDelete::kFailed:
      break;
  }
  return Removal::kFailed;
}

Removal RemoveDecoyFile(const String& path, PlantedIdentities& identities) {
  FileIdentity written;
  if (identities.Take(path, written)) return RemoveDecoyFile(path, written);
  switch (ReadDecoyForm(path, written)) {
    case Reading::kDecoy:
      return RemoveDecoyFile(path, written);
    case Reading::kMissing:
      return Removal::kGone;
    case Reading::kOther:
      break;
  }
  return Kept(path);
}

}  // namespace QMT::Module
