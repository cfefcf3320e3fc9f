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

#include <cstdint>
#include <memory>
#include <mutex>

#include "engine/planted_identities.h"
#include "engine/planting_run.h"
#include "korvane/string.h"
#include "korvane/tree_container.h"
#include "store/record_store.h"

namespace QMT::Module {

using StringList = Korvane::Collections::Array<Korvane::Utils::String>;

// One rule's settings as the rules document gives them: list nodes of the
// tree with their element counts (0 when absent or empty) and the flags.
struct RuleSettings {
  uint32_t extensions = Korvane::Utils::TreeContainer::kNoNode;
  uint32_t extensionCount = 0;
  bool firstList = false;
  bool lastList = false;
  bool onlyCurrentUser = false;
  uint32_t ignoreFolders = Korvane::Utils::TreeContainer::kNoNode;
  uint32_t ignoreCount = 0;
  uint32_t createInFolders = Korvane::Utils::TreeContainer::kNoNode;
  uint32_t folderCount = 0;
  uint32_t keywords = Korvane::Utils::TreeContainer::kNoNode;
  uint32_t keywordCount = 0;
};

class DecoyEngine : public Korvane::Collections::DB::RecordStore {
 public:
  DecoyEngine() = default;
  // Closes the store, which saves the registry to its file.
  ~DecoyEngine();

  // Opens the registry "${P}\decoymodule\decoy.db" (directly under "${P}"
  // when the folder cannot be created), loading an existing file.
  bool OpenRegistry();

  // Deletes every decoy file the registry lists, newest folder first, each
  // only while it is still the file the module wrote (anything else at a
  // decoy's name is kept and logged once), then drops every record and
  // saves the emptied registry at once, so that a restart never brings the
  // old list back. Always true.
  bool RemoveAllDecoys();

  // Walks a parsed rules document: sets `keyId` from its "meta" block, plants
  // the marker decoy, then applies each rule in order. A rule whose names
  // would carry a key identifier or an extension that is no plain name part
  // is skipped. False at the first violation (earlier rules stay planted),
  // and when the registry is not open (nothing is planted then).
  bool ApplyRules(const Korvane::Utils::TreeContainer& tree);
  // Turns one rule into target folders, keywords and extensions and plans
  // the decoys of each extension into `run`.
  void ApplyRule(const Korvane::Utils::TreeContainer& tree, Korvane::Utils::String ruleKeyId,
                 const RuleSettings& settings, PlantingRun& run);
  // Plans one or two decoys of `decoyExtension` in every target folder.
  void PlantDecoys(Korvane::Utils::String ruleKeyId, const Korvane::Utils::String& decoyExtension,
                   const StringList& folders, const StringList& keywords, bool keywordsGiven,
                   bool firstList, bool lastList, PlantingRun& run);

  // True when `eventPath` (any letter case) is a registered decoy.
  bool MatchDecoyPath(Korvane::Utils::String eventPath);
  // True when `eventPath` contains `keyId` and its file name is that of a
  // registered decoy in the same folder.
  bool MatchDecoyName(Korvane::Utils::String eventPath);

  // The current key identifier (empty until rules with a valid "meta" were
  // applied).
  Korvane::Utils::String KeyId() const;

 private:
  // The current key identifier as a shared, immutable text; null stands for
  // the empty text.
  std::shared_ptr<const Korvane::Utils::String> CurrentKeyId() const;

  // The rules' key identifier. ApplyRules replaces it while host threads may
  // be matching events, so it is an immutable text shared by pointer:
  // readers copy the pointer under `keyIdMutex`, which is held for that copy
  // or the swap alone (never while planting), and a replaced text lives on
  // until its last reader lets go.
  mutable std::mutex keyIdMutex;
  std::shared_ptr<const Korvane::Utils::String> keyId;

  // The identity of every decoy this process wrote, for removal.
  PlantedIdentities plantedIdentities;

  // The registry key of the folder of `lowerCasedPath`; false when the path
  // has no folder.
  static bool FolderKeyOf(const Korvane::Utils::String& lowerCasedPath,
                          Korvane::Types::UInt128& key);
};

}  // namespace QMT::Module
