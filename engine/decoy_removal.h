// Removing one decoy file, only while it is still the file the module wrote.
//
// A file at a decoy's name may be a user's: saved over the decoy by an
// editor (a new file renamed onto the name), moved onto it, or written into
// it in place. Such a file is kept. While the process that planted the
// decoy runs, the identity recorded at creation (device and inode, or
// volume and file index, and the size) decides; otherwise the content must
// be of the form the module writes for the name's extension
// (content/decoy_form.h). The comparison and the deletion happen in the one
// folder opened as its controller, back to back (Korvane::OS::FileSystem::
// DeleteFileIfIdentical). A kept file is logged once here, with its path, as
// the warning whose id is Registry::kKeptFileMessageId; the caller drops it from the
// registry, so it is never reported again.
//
// Thread safety: as the file system calls; the identities lock themselves.
#pragma once

#include "engine/planted_identities.h"
#include "korvane/file_identity.h"
#include "korvane/string.h"

namespace QMT::Module {

enum class Removal {
  kRemoved,  // the decoy file was deleted
  kGone,     // nothing was at the name
  kKept,     // something else is at the name; kept and logged
  kFailed,   // the file could not be examined or deleted (logged)
};

// Removes the decoy at `path` (a registry path), judged by the identity
// recorded in `identities` (and forgotten there) or, without one, by its
// content.
Removal RemoveDecoyFile(const Korvane::Utils::String& path, PlantedIdentities& identities);

// Removes the decoy at `path` when it is the file `written` names.
Removal RemoveDecoyFile(const Korvane::Utils::String& path,
                        const Korvane::OS::FileIdentity& written);

}  // namespace QMT::Module
