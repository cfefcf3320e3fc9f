// DecoySightings: which registered decoys decoyd has seen on disk, so that
// `status` can tell a decoy deleted since it was planted (MISSING) from one
// that was never written (NOT WRITTEN: its folder did not exist, the disk
// was full, something else had its name). The registry holds only paths,
// and its format stays as it is, so decoyd keeps this in a file of its own
// in the data folder ("decoyd-sightings.json", mode 0600, beside the
// registry's folder, as private as the registry): a JSON object whose
// "seen" list holds the registry paths (Windows form) of every decoy it
// found present after planting.
//
// After each planting decoyd records the registered decoys present then,
// and keeps those seen earlier that are still registered (a restart that
// leaves the decoys alone forgets no deletion). A registry path that is no
// longer registered is dropped.
//
// A decoy on disk may no longer be what the module wrote: a user saved her
// own file over it, or a program wrote an encrypted copy at its name. Then
// its state is REPLACED (the module keeps such a file at removal), told by
// the bytes alone: the module's form for the decoy's extension (see
// content/decoy_form.h). Files whose names extend a decoy's ("<decoy>.enc",
// "<decoy>.locked") are what an encryptor leaves beside it; status lists
// them, and nothing of theirs is deleted.
//
// Thread safety: none needed; each call reads or writes the file whole.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "hosts/decoyd/hosting/registry_view.h"

namespace Decoyd {

enum class DecoyState {
  kPresent,     // on disk
  kMissing,     // seen on disk after planting, gone since
  kNotWritten,  // never seen on disk
  kReplaced,    // on disk, but not of the form the module writes for it
};

// The native path of the sightings file in the data folder.
std::string SightingsPath();

// The registry paths seen on disk, as the file lists them (none when it is
// missing or unreadable).
std::set<std::string> ReadSightings();

// Records the decoys of `folders` present now, with those seen before that
// `folders` still lists. False with `error` set when the file cannot be
// written.
bool RecordSightings(const std::vector<RegisteredFolder>& folders, std::string& error);

// The state of `decoy` given what was `seen`. With `readContent`, a file on
// disk is read to tell kReplaced (one that cannot be read, status run by a
// user, counts as present); reading a decoy that a running decoyd watches
// would raise an alert, so the caller reads only when none runs.
DecoyState StateOf(const RegisteredDecoy& decoy, const std::set<std::string>& seen,
                   bool readContent = false);

// The files in `decoy`'s folder whose names are the decoy's followed by a
// dot and more, as native paths in name order.
std::vector<std::string> FilesBeside(const RegisteredDecoy& decoy);

// "present", "MISSING", "NOT WRITTEN" or "REPLACED, kept", as status prints
// it; for JSON, "present", "missing", "not_written" or "replaced".
const char* StateWord(DecoyState state);
const char* StateKey(DecoyState state);

}  // namespace Decoyd
