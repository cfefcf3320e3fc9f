/*
 * Deletes the decoys of the given folders and counts the outcomes. RemoveUnwatchedDecoys picks the
 * table's folders by exact path and calls Remove for each decoy in them; Remove reads the file,
 * compares it with the table's entry and then deletes it on condition that it is still the file it
 * read.
 */
#include "hosts/decoyd/cli/unwatched_decoys.h"

#include <algorithm>

#include "content/decoy_form.h"
#include "korvane/file_system.h"

namespace Decoyd {
namespace {

using Korvane::OS::FileIdentity;
using Korvane::OS::FileSystem;
namespace Form = QMT::Module::DecoyForm;

enum class Outcome { kRemoved, kGone, kKept, kFailed };

Outcome Remove(const WatchedDecoy& decoy) {
  const Korvane::Utils::String path(decoy.nativePath.c_str());
  FileIdentity read;
  switch (Form::Read(path, true, read)) {
    case Form::Reading::kMissing:
      return Outcome::kGone;
    case Form::Reading::kOther:
      return Outcome::kKept;
    case Form::Reading::kDecoy:
      break;
  }
  // The table supplies device and inode; the size is copied from the file just read, so it cannot
  // make the two differ.
  const FileIdentity watched{static_cast<uint64_t>(decoy.device),
                             static_cast<uint64_t>(decoy.inode), read.size};
  if (!read.SameFile(watched)) return Outcome::kKept;
  switch (FileSystem::DeleteFileIfIdentical(path, read, true)) {
    case FileSystem::ConditionalDelete::kDeleted:
      return Outcome::kRemoved;
    case FileSystem::ConditionalDelete::kMissing:
      return Outcome::kGone;
    case FileSystem::ConditionalDelete::kDifferent:
      return Outcome::kKept;
    case FileSystem::ConditionalDelete::kFailed:
      break;
  }
  return Outcome::kFailed;
}

}  // namespace

UnwatchedRemoval RemoveUnwatchedDecoys(const DecoyTable& table,
                                       const std::vector<std::string>& folders) {
  UnwatchedRemoval removal;
  for (const WatchedFolder& folder : table.Folders()) {
    if (std::find(folders.begin(), folders.end(), folder.nativePath) == folders.end()) continue;
    for (size_t index : folder.decoys) {
      switch (Remove(table.Decoys()[index])) {
        case Outcome::kRemoved:
          ++removal.removed;
          break;
        case Outcome::kKept:
          ++removal.kept;
          break;
        case Outcome::kFailed:
          ++removal.failed;
          break;
        // A decoy already gone is counted nowhere, so the three counts may add up to less than the
        // number of decoys listed.
        case Outcome::kGone:
          break;
      }
    }
  }
  return removal;
}

}  // namespace Decoyd
