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

// The state of `decoy` given what was `seen`.
DecoyState StateOf(const RegisteredDecoy& decoy, const std::set<std::string>& seen);

// "present", "MISSING" or "NOT WRITTEN", as status prints it; for JSON,
// "present", "missing" or "not_written".
const char* StateWord(DecoyState state);
const char* StateKey(DecoyState state);

}  // namespace Decoyd
