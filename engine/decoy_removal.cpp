/*
 * Deletes decoy files that are still the ones planted and leaves anything else at their names
 * alone. RemoveListedDecoys splits a record's paths into runs of one folder, and
 * RemoveFolderDecoys opens that folder once and works under its owner's identity. Each path gets a
 * FileIdentity, taken from the recorded ones or obtained while its content is read, and
 * RemoveDecoyFile deletes only a file matching it.
 */
#include "engine/decoy_removal.h"

#include <cerrno>
#include <new>
#include <vector>

#include "content/decoy_form.h"
#include "engine/registry/registry.h"
#include "korvane/file_system.h"
#include "korvane/log.h"
#include "korvane/path.h"

namespace QMT::Module {
namespace {

using Korvane::OS::FileIdentity;
using Korvane::OS::Folder;
using Korvane::Utils::String;

Removal Kept(const String& path) {
  KLOG_WARNING("not the decoy planted at its name: kept and unlisted", path);
  // The id is a hash of the text, so rewording breaks the build until registry.h agrees. The
  // assertion sees only its own literal; keep the logged one identical.
  static_assert(Korvane::Log::Fnv1a("not the decoy planted at its name: kept and unlisted",
                                    false) == Registry::kKeptFileMessageId);
  return Removal::kKept;
}

// The file name of a registry path: what follows its last separator.
const char* NameOf(const String& path) {
  // The result points into the path's own buffer, so the path must outlive it. "c:\a\x.txt" gives
  // "x.txt", and a trailing separator gives an empty name.
  const char* name = path.GetText();
  for (const char* c = name; *c != '\0'; ++c) {
    if (*c == '\\' || *c == '/') name = c + 1;
  }
  return name;
}

// Removes the decoys `paths[0..count)`, all of the folder `folderPath`,
// with the folder opened once and its identity taken once.
void RemoveFolderDecoys(const String& folderPath, const String* paths, size_t count,
                        PlantedIdentities& identities) {
  Folder folder;
  if (!folder.Open(folderPath)) {
    // Saved at once, because later calls may overwrite errno.
    const int failure = errno;
    for (size_t i = 0; i < count; ++i) {
      FileIdentity forgotten;
      identities.Take(paths[i], forgotten);
    }
    // Without the folder nothing of it can be examined, so nothing goes.
    if (failure != ENOENT && failure != ENOTDIR) {
      KLOG_WARNING("decoys cannot be removed: their folder cannot be opened", folderPath, failure,
                   count);
    }
    return;
  }
  const bool ran = folder.AsOwner([&] {
    for (size_t i = 0; i < count; ++i) {
      const String& path = paths[i];
      FileIdentity written;
      // Taking forgets the identity whatever the deletion then returns; a later attempt has to
      // judge by content.
      if (identities.Take(path, written)) {
        RemoveDecoyFile(folder, NameOf(path), path, written);
        continue;
      }
      switch (DecoyForm::Read(folder, NameOf(path), path, written)) {
        case DecoyForm::Reading::kDecoy:
          // The deletion is conditional here too, so a file swapped in after the reading is not
          // taken for the one examined.
          RemoveDecoyFile(folder, NameOf(path), path, written);
          break;
        case DecoyForm::Reading::kMissing:
          break;
        case DecoyForm::Reading::kOther:
          Kept(path);
          break;
      }
    }
  });
  if (!ran) KLOG_WARNING("decoys cannot be removed: identity cannot be taken", folderPath, count);
}

}  // namespace

Removal RemoveDecoyFile(const Folder& folder, const char* name, const String& path,
                        const FileIdentity& written) {
  switch (folder.DeleteFileIfIdentical(name, written)) {
    case Korvane::OS::FileSystem::ConditionalDelete::kDeleted:
      return Removal::kRemoved;
    case Korvane::OS::FileSystem::ConditionalDelete::kMissing:
      return Removal::kGone;
    case Korvane::OS::FileSystem::ConditionalDelete::kDifferent:
      return Kept(path);
    case Korvane::OS::FileSystem::ConditionalDelete::kFailed:
      break;
  }
  return Removal::kFailed;
}

void RemoveListedDecoys(const Korvane::Collections::Array<String>& decoys,
                        PlantedIdentities& identities) {
  std::vector<String> paths;
  try {
    paths.reserve(decoys.Count());
    for (uint32_t i = 0; i < decoys.Count(); ++i) {
      String path;
      // A path ending in a separator names no file and is dropped.
      if (decoys.Get(i, path) && !path.IsNull() && *NameOf(path) != '\0') {
        paths.push_back(std::move(path));
      }
    }
  } catch (const std::bad_alloc&) {
    KLOG_ERROR("decoys cannot be removed: no memory", decoys.Count());
    return;
  }
  // A record lists the decoys of one folder; paths whose folder texts
  // differ (the key ignores letter case) are removed folder by folder.
  for (size_t first = 0; first < paths.size();) {
    String folder;
    size_t end = first + 1;
    if (Korvane::OS::Path::CopyDirectoryName(paths[first], folder, false)) {
      String next;
      while (end < paths.size() && Korvane::OS::Path::CopyDirectoryName(paths[end], next, false) &&
             next == folder) {
        ++end;
      }
      RemoveFolderDecoys(folder, paths.data() + first, end - first, identities);
    }
    first = end;
  }
}

}  // namespace QMT::Module
