#include "engine/decoy_removal.h"

#include "content/decoy_form.h"
#include "engine/registry/registry.h"
#include "korvane/file_system.h"
#include "korvane/log.h"

namespace QMT::Module {
namespace {

using Korvane::OS::FileIdentity;
using Korvane::OS::FileSystem;
using Korvane::Utils::String;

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
  switch (DecoyForm::Read(path, false, written)) {
    case DecoyForm::Reading::kDecoy:
      return RemoveDecoyFile(path, written);
    case DecoyForm::Reading::kMissing:
      return Removal::kGone;
    case DecoyForm::Reading::kOther:
      break;
  }
  return Kept(path);
}

}  // namespace QMT::Module
