// DecoySightings: which registered decoys decoyd has seen on disk, so that
// `status` can tell a decoy deleted since it was planted (MISSING) from one
// that was never written (NOT WRITTEN: its folder did not exist, the disk
// was full, something else had its name). The registry holds only paths,
// and its format stays as it is, so decoyd keeps this in a file of its own
// in the data folder ("decoyd-sightings.json", mode 0600, beside the
// registry's folder, as private as the registry): a JSON object whose
// "seen" list holds the registry paths (Windows form) of every decoy it
// found present after planting, and whose "unwatched" list holds the
// native paths of the decoys decoyd removed after the latest planting
// because no event source could watch their folder.
//
// After each planting decoyd records the registered decoys present then,
// and keeps those seen earlier that are still registered (a restart that
// leaves the decoys alone forgets no deletion). A registry path that is no
// longer registered is dropped. The unwatched decoys are those of the
// latest planting alone: the next one that watches their folder forgets
// them. Such a decoy is UNWATCHED, not MISSING: decoyd took it away, and
// nobody touched it.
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
  kUnwatched,   // removed by decoyd, since its folder could not be watched
};

// The native path of the sightings file in the data folder.
std::string SightingsPath();

// The registry paths seen on disk, as the file lists them (none when it is
// missing or unreadable).
std::set<std::string> ReadSightings();
// The native paths of the unwatched decoys, as the file lists them.
std::set<std::string> ReadUnwatched();

// Records the decoys of `folders` present now, with those seen before that
// `folders` still lists, and of `unwatched` (native paths) those `folders`
// lists that are not on disk. False with `error` set when the file cannot
// be written.
bool RecordSightings(const std::vector<RegisteredFolder>& folders, std::string& error,
                     const std::vector<std::string>& unwatched = {});

// The state of `decoy` given what was `seen` and which decoys are
// `unwatched`. With `readContent`, a file on disk is read to tell kReplaced
// (one that cannot be read, status run by a user, counts as present);
// reading a decoy that a running decoyd watches would raise an alert, so
// the caller reads only when none runs.
DecoyState StateOf(const RegisteredDecoy& decoy, const std::set<std::string>& seen,
                   bool readContent = false, const std::set<std::string>& unwatched = {});

// The files in `decoy`'s folder whose names are the decoy's followed by a
// dot and more, as native paths in name order.
std::vector<std::string> FilesBeside(const RegisteredDecoy& decoy);

// "present", "MISSING", "NOT WRITTEN", "REPLACED, kept" or "UNWATCHED,
// removed", as status prints it; for JSON, "present", "missing",
// "not_written", "replaced" or "unwatched".
const char* StateWord(DecoyState state);
const char* StateKey(DecoyState state);

}  // namespace Decoyd
