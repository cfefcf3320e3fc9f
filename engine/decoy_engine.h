// DecoyEngine: the decoy registry and every operation of the engine.
//
// The engine is a record store (one record per folder that holds decoys,
// keyed by the MD5 digest of the folder's lower-cased path, holding the
// lower-cased full paths of the decoys planted there, in planting order) plus
// the key identifier `keyId` taken from the rules. The module object owns
// exactly one engine, allocated on the module heap.
//
// Thread safety: registry access is serialised by the store's own mutex;
// matching may run on several host threads at once. Opening, planting and
// removal are called by the host one at a time (Start, Configure, Cleanup,
// destruction).
#pragma once

#include "korvane/string.h"
#include "store/record_store.h"

namespace QMT::Module {

class DecoyEngine : public Korvane::Collections::DB::RecordStore {
 public:
  DecoyEngine() = default;
  // Closes the store, which saves the registry to its file.
  ~DecoyEngine();

  // Opens the registry "${P}\decoymodule\decoy.db" (directly under "${P}"
  // when the folder cannot be created), loading an existing file.
  bool OpenRegistry();

  // Deletes every decoy file the registry lists, newest folder first, then
  // drops every record. Always true.
  bool RemoveAllDecoys();

  // True when `path` (any letter case) is a registered decoy.
  bool MatchDecoyPath(Korvane::Utils::String path);
  // True when `path` contains `keyId` and its file name is that of a
  // registered decoy in the same folder.
  bool MatchDecoyName(Korvane::Utils::String path);

  Korvane::Utils::String keyId;

 private:
  // The registry's list of decoys for the folder of `lowerCasedPath`; empty
  // when there is none. False when the path has no folder.
  bool GetFolderDecoys(const Korvane::Utils::String& lowerCasedPath,
                       Korvane::Collections::Array<Korvane::Utils::String>& decoys);
};

}  // namespace QMT::Module
