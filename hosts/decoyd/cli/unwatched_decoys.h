// Removing the decoys of folders that no event source could watch (a file
// system fanotify cannot mark, a folder that changed while it was being
// marked): a decoy nobody watches is bait that raises no alarm, and it
// would stay in a user's folder for nothing.
//
// A decoy goes only while it is the file that was planted: the file at its
// name must be the one the table found there when watching began (device
// and inode) and its bytes of the form the module writes for its extension
// (content/decoy_form.h). The file is read and deleted as the framework's
// path-taking calls reach it: walked from the root, with the identity of
// whoever controls its folder, the deletion only of the very file read
// (Korvane::OS::FileSystem::DeleteFileIfIdentical); so root does nothing in
// such a folder that its owner could not, and anything else at the name
// is kept.
//
// The registry keeps listing the removed decoys (decoyd never writes the
// module's registry): removing them again finds the name empty (or a file
// that is not the module's, which the module keeps), and the next planting
// writes them again, to be removed again if the folder still cannot be
// watched, or watched if it can be now. decoyd records them as unwatched
// (decoy_sightings.h), so that status does not show them as missing.
//
// Thread safety: none needed; called from the daemon's thread between
// watches.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "hosts/decoyd/events/decoy_table.h"

namespace Decoyd {

struct UnwatchedRemoval {
  size_t removed = 0;  // decoys deleted
  size_t kept = 0;     // files at decoys' names that are not the decoy watched
  size_t failed = 0;   // decoys that could not be examined or deleted
};

// Removes the decoys that `table` lists in `folders` (native paths, as
// WatchedFolder::nativePath).
UnwatchedRemoval RemoveUnwatchedDecoys(const DecoyTable& table,
                                       const std::vector<std::string>& folders);

}  // namespace Decoyd
