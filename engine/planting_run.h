// PlantingRun: the decoys of one application of the rules, planted so that
// the registry file lists every decoy before its file exists.
//
// Decoys are first planned (path and extension), then planted in batches:
// the batch's paths are recorded under their folders' keys, the registry is
// saved once, and only then are the files created exclusively and filled. A
// crash at any moment therefore leaves no decoy the saved registry does not
// list; a listed path whose file was never created is harmless, since
// removing a missing file is silent. A path where something turned out to
// exist, and a decoy whose content could not be written completely (which is
// deleted again), are taken off the list and the registry is saved again.
//
// Each decoy written completely has its file identity recorded in memory, so
// that its removal later takes that file and nothing put at its name since.
//
// The registry never evicts a record for a decoy: a folder that would need a
// new record while the registry holds its maximum is skipped, and the run
// logs once, when it finishes, how many folders were skipped and the first
// of them in planning order (the rules' order of preference).
//
// A folder is opened once per batch for the existence checks and once for
// creating its decoys. Folders are visited in the order of their paths, so
// that the folders of one profile come together: their parent (the
// profile's home) is opened once for all of them, each is opened inside it
// (korvane/folder.h, `OpenIn`), and the work in all of them runs with one
// switch to the parent's owner's identity.
//
// Ownership: borrows the registry and the identities for its life. Thread safety: one thread,
// the one applying the rules.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "engine/planted_identities.h"
#include "korvane/folder.h"
#include "korvane/string.h"
#include "store/record_store.h"

namespace QMT::Module {

class PlantingRun {
 public:
  // Planned decoys are planted once this many wait, which bounds the memory
  // a run takes while keeping the number of registry saves small.
  static constexpr size_t kBatchLimit = 8192;
  // How many skipped folders the finishing warning names.
  static constexpr size_t kSkippedNamed = 5;

  PlantingRun(Korvane::Collections::DB::RecordStore& store, PlantedIdentities& planted)
      : registry(store), identities(planted) {}
  // Finishes the run.
  ~PlantingRun();
  PlantingRun(const PlantingRun&) = delete;
  PlantingRun& operator=(const PlantingRun&) = delete;

  // Plans a decoy at `path` (already lower-cased) whose content `extension`
  // selects.
  void Add(const Korvane::Utils::String& path, const Korvane::Utils::String& extension);
  // False when the folder of the decoy `path` (spelled as for `Add`) can get
  // no record: it is not in the registry, and the registry with the new
  // folders this run has taken so far fills the registry's room. Such a
  // folder is counted as skipped at once, so that the rules need not name
  // its decoys; a folder taken counts against the room from now on.
  bool Takes(const Korvane::Utils::String& path);
  // Plants every decoy still planned and logs the folders skipped at the
  // registry's capacity. Idempotent.
  void Finish();

 private:
  struct Planned {
    Korvane::Utils::String path;
    Korvane::Utils::String extension;
    uint32_t batch = 0;
    bool taken = false;  // something is at the name already
    bool recorded = false;
    bool unlist = false;
  };
  struct FolderBatch {
    Korvane::Types::UInt128 key;
    Korvane::Utils::String folder;  // as the decoy paths spell it
    std::vector<size_t> decoys;
  };

  // Plants the planned decoys and forgets them; a memory failure on the
  // way ends the batch with a log instead of leaving the module.
  void PlantPlanned();
  void PlantBatches();
  // Saves the registry between two log records, so that a host can see how
  // long planting spends saving.
  bool SaveRegistry();
  // Records the planned decoys folder by folder; false when nothing is to
  // be created.
  bool RecordPlanned(std::vector<FolderBatch>& batches);
  // Creates the recorded decoys of one folder, opened (or not) into
  // `folder`; true when one of them was marked `unlist`.
  bool CreateFolderDecoys(const FolderBatch& batch, const Korvane::OS::Folder& folder, bool opened);
  // Calls `visit(batch, folder, opened)` for the batches `chosen` names, in
  // the order of their folders' paths, each folder opened inside its
  // parent; the folders of one parent are visited with its owner's
  // identity held.
  template <typename Visit>
  void VisitFolders(const std::vector<FolderBatch>& batches, const std::vector<uint32_t>& chosen,
                    Visit visit);
  // Counts a folder skipped at the registry's capacity.
  void NoteSkipped(const FolderBatch& batch);
  // Takes the decoys marked `unlist` (or, with `all`, every recorded one)
  // off their folders' lists again.
  void Unlist(const std::vector<FolderBatch>& batches, bool all);

  Korvane::Collections::DB::RecordStore& registry;
  PlantedIdentities& identities;
  std::vector<Planned> planned;
  std::set<Korvane::Types::UInt128> skippedFolders;
  // Folders `Takes` let in that the registry did not hold, until their
  // batch is planted (the registry then counts those recorded).
  std::set<Korvane::Types::UInt128> takenFolders;
  // Folders refused for their length, each said once per run.
  std::set<Korvane::Types::UInt128> tooLongFolders;
  std::vector<Korvane::Utils::String> firstSkipped;
};

}  // namespace QMT::Module
