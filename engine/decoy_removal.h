// Removing decoy files, only while each is still the file the module wrote.
//
// A file at a decoy's name may be a user's: saved over the decoy by an
// editor (a new file renamed onto the name), moved onto it, or written into
// it in place. Such a file is kept. While the process that planted the
// decoy runs, the identity recorded at creation (device and inode, or
// volume and file index, and the size) decides; otherwise the content must
// be of the form the module writes for the name's extension
// (content/decoy_form.h). The comparison and the deletion happen in the one
// folder opened as its controller, back to back (Korvane::OS::Folder::
// DeleteFileIfIdentical). A kept file is logged once here, with its path, as
// the warning whose id is Registry::kKeptFileMessageId; the caller drops it
// from the registry, so it is never reported again.
//
// A folder's decoys are removed together: the folder is opened once and its
// controller's identity taken once for all of them.
//
// Thread safety: as the file system calls; the identities lock themselves.
#pragma once

#include "engine/planted_identities.h"
#include "korvane/file_identity.h"
#include "korvane/folder.h"
#include "korvane/string.h"
#include "store/array.h"

namespace QMT::Module {

enum class Removal {
  kRemoved,  // the decoy file was deleted
  kGone,     // nothing was at the name
  kKept,     // something else is at the name; kept and logged
  kFailed,   // the file could not be examined or deleted (logged)
};

// Removes every decoy of one registry record (`decoys`, registry paths),
// folder by folder, each judged by the identity recorded in `identities`
// (and forgotten there) or, without one, by its content.
void RemoveListedDecoys(const Korvane::Collections::Array<Korvane::Utils::String>& decoys,
                        PlantedIdentities& identities);

// Removes the decoy `name` of the open `folder` (whose registry path is
// `path`) when it is the file `written` names.
Removal RemoveDecoyFile(const Korvane::OS::Folder& folder, const char* name,
                        const Korvane::Utils::String& path,
                        const Korvane::OS::FileIdentity& written);

}  // namespace QMT::Module
