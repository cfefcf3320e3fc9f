#include "engine/decoy_removal.h"

#include <cerrno>
#include <new>
#include <vector>

#include "content/decoy_form.h"
#include "engine/registry/registry.h"
#include "korvane/file.h"
#include "korvane/log.h"
#include "korvane/path.h"

namespace QMT::Module {
namespace {

using Korvane::OS::FileIdentity;
using Korvane::OS::Folder;
using Korvane::Utils::String;

// What reading the file at a decoy's name found.
enum class Reading { kDecoy, kOther, kMissing };

// Reads the file `name` of `folder` (never more than the largest decoy)
// and tells whether it is of the decoy form for the path's extension; for a
// decoy, `identity` is that of the very file read.
Reading ReadDecoyForm(const Folder& folder, const char* name, const String& path,
                      FileIdentity& identity, std::vector<uint8_t>& content) {
  Korvane::OS::File file;
  if (!folder.OpenFileRead(name, file)) {
    // A link, a folder, a device: not what was planted.
    return file.LastError() == ENOENT || file.LastError() == ENOTDIR ? Reading::kMissing
                                                                     : Reading::kOther;
  }
  if (!file.GetIdentity(identity) || identity.size > DecoyForm::kMaxDecoyBytes) {
    return Reading::kOther;
  }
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

// The file name of a registry path: what follows its last separator.
const char* NameOf(const String& path) {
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
  // One buffer for the content of every decoy read in the folder.
  std::vector<uint8_t> content;
  const bool ran = folder.AsOwner([&] {
    for (size_t i = 0; i < count; ++i) {
      const String& path = paths[i];
      FileIdentity written;
      if (identities.Take(path, written)) {
        RemoveDecoyFile(folder, NameOf(path), path, written);
        continue;
      }
      switch (ReadDecoyForm(folder, NameOf(path), path, written, content)) {
        case Reading::kDecoy:
          RemoveDecoyFile(folder, NameOf(path), path, written);
          break;
        case Reading::kMissing:
          break;
        case Reading::kOther:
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
