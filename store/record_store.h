// RecordStore: a bounded, persistent, in-memory table of records, each a
// 128-bit key (UInt128) with a string-list value (Array<String>).
//
// Records live in one node array and one value block of `valueSize`-byte
// slots (slot i belongs to node i). The record list runs from `head` (the
// oldest write) to `tail` (the newest); the remaining nodes form the free
// list from `freeHead`. Keys are found through a search strategy
// (search_interface.h) chosen by the low five bits of the flags. When the
// store holds `maxRecords` records, a new key evicts the oldest record, or
// the one a VictimChooser picks.
//
// Invariants while open: every node is in exactly one of the two lists;
// `count` nodes in the record list, `capacity` - `count` in the free list;
// `head` and `tail` are kNoNode exactly when `count` is 0; every node in the
// record list has a constructed value slot. Value slots are constructed when
// their node first receives a record and stay constructed (reused by
// assignment) until Release; node indices never change while open.
//
// Lifecycle: Open, then any mix of Get, Set, Enumerate, Clear and Save, then
// Close (saves and releases) or Release. A closed store may be opened again.
// `valueSize` is 48 while open and 0 while closed.
//
// Ownership: the store owns its strategy, node array, value block and mutex;
// the extension and the database manager are borrowed.
//
// Thread safety: opened with UseMutex, the store owns a re-entrant framework
// mutex that Clear, Save, Close, Release and the record operations hold for
// their whole run; otherwise callers must not share the store between
// threads. Open is not synchronised. A one-byte `busy` guard turns away any
// store call made while another runs on the same thread (from a chooser or an
// enumeration callback): it fails with a warning instead of deadlocking.
// Lock order: the store's mutex, then the value lists' mutexes.
//
// Failures are logged (warnings for refused operations, errors for failed
// allocations) and answered false; nothing throws.
#pragma once

#include <cstdint>
#include <functional>

#include "korvane/log.h"
#include "korvane/string.h"
#include "korvane/threading.h"
#include "store/array.h"
#include "store/search_interface.h"
#include "store/storage_node.h"
#include "store/text_pool.h"
#include "store/uint128.h"

namespace Korvane::Utils {
class DatabaseManager;
}  // namespace Korvane::Utils

namespace Korvane::OS {
class Stream;
}  // namespace Korvane::OS

namespace Korvane::Collections {
class Buffer;
}  // namespace Korvane::Collections

namespace Korvane::Collections::DB::Persistence {
struct FileHeader;
class LoadAllowance;
}  // namespace Korvane::Collections::DB::Persistence

namespace Korvane::Collections::DB {

// The optional caller object that adds data to the store file and transforms
// its sections; defined with the store file format. The store keeps the
// pointer only.
class StoreExtension;

// The flag word given to Open.
namespace StoreFlags {
inline constexpr uint32_t kSearchMask = 0x1F;  // exactly one strategy bit
inline constexpr uint32_t SearchBinary = 0x1;
inline constexpr uint32_t SearchIndex = 0x2;
inline constexpr uint32_t SearchLinear = 0x4;
inline constexpr uint32_t SearchRBT = 0x8;
inline constexpr uint32_t SearchHashMap = 0x10;
inline constexpr uint32_t SkipOlderData = 0x100;
inline constexpr uint32_t SkipBadValues = 0x200;
inline constexpr uint32_t UseMutex = 0x800;
inline constexpr uint32_t ClearOnLoadFailure = 0x2000;
inline constexpr uint32_t RequireExtension = 0x4000;
inline constexpr uint32_t NoCompression = 0x8000;
inline constexpr uint32_t NoSaveOnClose = 0x10000;
inline constexpr uint32_t NoLoadOnOpen = 0x20000;
}  // namespace StoreFlags

// True when `flag` is set in the flag word `flags` (store or file flags).
inline constexpr bool HasFlag(uint32_t flags, uint32_t flag) {
  return (flags & flag) != 0;
}

using StringList = Array<Utils::String>;

class RecordStore {
 public:
  static constexpr uint32_t kValueSize = 48;
  static constexpr uint32_t kMaxPathLength = 190;
  // Grow's target that asks for the growth policy's next capacity.
  static constexpr uint32_t kGrowByPolicy = 0xFFFFFFFFu;

  // Consulted by Set on a full store, for each record from the oldest (rank
  // 1) to the newest: true evicts this record; false with `stop` set
  // abandons the choice (the oldest is evicted).
  using VictimChooser = std::function<bool(const Types::UInt128& key, const StringList& value,
                                           uint32_t rank, uint32_t count, bool& stop)>;
  // Called by Enumerate with the visit number, a copy of the key, the stored
  // value (valid during the call only) and the caller's context; false stops.
  using EnumerateCallback =
      std::function<bool(unsigned int, Types::UInt128, const StringList&, void*)>;
  // A plain function that receives the key's low 32 bits.
  using PlainEnumerateFunction = bool (*)(unsigned int, unsigned int, const StringList&, void*);

  RecordStore() = default;
  ~RecordStore();
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  // Opens a closed store: checks the parameters, creates the strategy and
  // the arrays, and loads the store's file (or host storage) unless
  // NoLoadOnOpen is set or `path` is null or empty. `reserved` must be
  // non-zero. False leaves the store closed; false without a log when the
  // store is already open.
  bool Open(const char* path, uint32_t initialCapacity, uint32_t maxCount, uint32_t growth,
            uint32_t flags, uint16_t dataVersion, uint64_t userData, StoreExtension* extension,
            uint32_t growthMode, uint32_t reserved, Utils::DatabaseManager* manager);
  // Saves (unless NoSaveOnClose, or the path is empty) and releases.
  void Close();
  // Writes the whole store; true when closed-path-free (empty path) or saved.
  bool Save();
  // Frees everything and leaves the store closed (refused while busy).
  void Release();
  // Drops every record, keeping memory and value slots for reuse.
  bool Clear();

  // Copies the value stored under `key` into `value`; false (nothing logged,
  // `value` untouched) when the key is missing. Does not reorder records.
  bool Get(const Types::UInt128& key, StringList& value);
  // Reads the value stored under `key` in place: calls `visitor` with it
  // under the store's mutex and answers what the visitor answers; false
  // (visitor not called, nothing logged) when the key is missing. Costs no
  // copy, for lookups on a hot path. Like Get it does not reorder records;
  // the visitor must not call the store (the busy guard would refuse it).
  using ValueVisitor = bool (*)(const StringList& value, void* context);
  bool Inspect(const Types::UInt128& key, ValueVisitor visitor, void* context);
  // Stores a copy of `value` under `key` as the newest record. A present key
  // is overwritten only when `overwrite` is true. A new key on a full store
  // evicts the oldest record, or the one `chooser` picks.
  bool Set(const Types::UInt128& key, const StringList& value, bool overwrite,
           VictimChooser chooser = {});
  // Calls `callback` for every record, oldest first (or newest first); true
  // when every record was visited.
  bool Enumerate(EnumerateCallback callback, void* context, bool newestFirst);
  // Wraps a plain function as an enumeration callback (empty for null).
  static EnumerateCallback AdaptPlainCallback(PlainEnumerateFunction function);

  // The strategy named by `flags & 0x1f`, from the module heap, or null.
  static Base::RecordSearch* CreateSearchInterface(uint32_t flags);

  bool IsOpen() const;
  uint32_t Count() const;
  uint32_t Capacity() const;
  uint32_t MaxRecords() const;

  // Reloads the records from the store's file or host storage into an open
  // store that holds none. A failed load keeps the records read so far, or
  // empties the store with ClearOnLoadFailure (and then answers true).
  bool Load();
  // Loads the store file at `path`; true when there is none.
  bool LoadFromFile();

 private:
  // The tests' view of the private state (tests/store).
  friend class RecordStoreTestPeer;

  // Internal steps of Set and of loading; the caller holds the mutex.
  // Grows the arrays to `target` nodes (kGrowByPolicy: by the policy).
  bool Grow(uint32_t target, bool clampToMax);
  // Takes a free node and appends it as the newest record; with
  // notifySearch the strategy places it where its last lookup ended.
  bool InsertNewElement(bool notifySearch);
  // Makes record `node` the newest.
  void MoveToTail(uint32_t node);

  // The constructed value list of `node`.
  StringList& ValueOf(uint32_t node) const;

  // True when `position` can be written as a 32-bit file offset; a save that
  // would need a larger one fails.
  static bool FitsFileOffset(uint64_t position);

  // The store file format on any stream (store/persistence/): WriteStore
  // writes every record oldest first, ReadStore appends the records of a
  // stream. Both run under the caller's lock; they take none.
  // `streamSize` is the number of bytes the stream holds: no length read
  // from it is trusted beyond them.
  bool WriteStore(OS::Stream& stream);
  bool ReadStore(OS::Stream& stream, uint64_t streamSize);

  // Why the data the store last loaded from were left unread; the first
  // save keeps them under another name before it writes (SaveToFile).
  enum class IgnoredData : uint8_t { kNone, kNewerData, kVersionOne, kOlderData, kRefused };

  Base::RecordSearch* search = nullptr;
  StorageNode* nodes = nullptr;
  uint8_t* values = nullptr;
  uint32_t head = kNoNode;
  uint32_t tail = kNoNode;
  uint32_t freeHead = kNoNode;
  uint32_t maxRecords = 0;
  uint32_t capacity = 0;
  uint32_t count = 0;
  uint32_t growth = 0;
  uint32_t valueSize = 0;
  uint32_t flags = 0;
  char path[kMaxPathLength + 1] = {};
  OS::Threading::Mutex mutex = nullptr;
  uint16_t dataVersion = 0;
  uint8_t busy = 0;
  uint32_t growthMode = 0;
  StoreExtension* extension = nullptr;
  Utils::DatabaseManager* manager = nullptr;
  // The next value Set stores, copied before the store changes; owned, freed
  // by Release.
  StringList* spareValue = nullptr;
  // The loaded paths' bytes, one block per section read, which the values'
  // strings borrow; freed by Release once the values are gone.
  TextPool loadedTexts;
  IgnoredData ignoredData = IgnoredData::kNone;

  // Holds the mutex and the busy guard for one operation: `Entered()` is
  // false (after a warning) when the store is closed or already busy.
  class OperationScope {
   public:
    explicit OperationScope(RecordStore& owner) : store(owner), lock(owner.mutex) {
      if (store.valueSize == 0) {
        KLOG_WARNING("store operation on a closed store");
      } else if (store.busy != 0) {
        KLOG_WARNING("store operation while busy");
      } else {
        store.busy = 1;
        entered = true;
      }
    }
    ~OperationScope() {
      if (entered) store.busy = 0;
    }
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;
    bool Entered() const { return entered; }

   private:
    RecordStore& store;
    OS::Threading::MutexGuard lock;
    bool entered = false;
  };

  // Loading the file (or host storage) without the failure policy, as Open
  // and Load share it; writing the file (or host storage) for Save and Close.
  bool LoadFromStorage();
  bool SaveToStorage();
  // Save's and Close's shared step: saves unless closed or busy.
  bool SaveLocked();
  // The file steps of saving: a temporary file renamed over `path`.
  bool SaveToFile();
  // Before the first save over a file whose data the store left unread
  // (`ignoredData`): moves that file aside under a name that says why
  // ("<path>.newer-data", ".version-1", ".older-data", ".refused", with a
  // number added when that name is taken) and logs the new name. False, and
  // the save is refused, when the file cannot be moved.
  bool KeepIgnoredFile();
  static const char* IgnoredDataSuffix(IgnoredData reason);
  // Host-managed storage; exceptions end the operation as a failure.
  bool SaveThroughManager();
  bool LoadThroughManager();
  // What the manager sees of the store for one operation: the framework's
  // Utils::StoredRecords interface over the store's path, the data it left
  // unread and its stream operations (store/persistence/host_storage.cpp).
  // An object of its own, so that the store itself has no virtual table.
  class HostStorageView;

  // Steps of WriteStore and ReadStore (store/persistence/).
  // `loadCost` receives what loading the written records back will take
  // from the load's allowance.
  bool SaveItems(OS::Stream& stream, Persistence::FileHeader& header, Collections::Buffer& record,
                 Collections::Buffer& section, Collections::Buffer& keys,
                 Collections::Buffer& scratch, uint64_t& loadCost);
  bool SaveSection(OS::Stream& stream, Collections::Buffer& input, Collections::Buffer& scratch);
  // The stream a load reads, the bytes it holds and the file's flags, which
  // decide the sections' layout.
  struct SectionSource {
    OS::Stream& stream;
    uint64_t size;
    uint32_t fileFlags;
  };
  // What one record costs the load in nodes, value slots and index entries,
  // counting the old and the new arrays that growth holds for a moment.
  static constexpr uint64_t kNodeFootprint = 256;
  // The most plain bytes that `present` bytes of section payloads of this
  // layout can hold.
  static uint64_t MostPlainBytes(uint64_t present, uint32_t fileFlags);
  bool ReadSection(const SectionSource& source, uint64_t offset, Collections::Buffer& output,
                   Collections::Buffer& scratch);
  bool LoadItems(const SectionSource& source, const Persistence::FileHeader& header, uint64_t& next,
                 const Collections::Buffer& keys, Collections::Buffer& section,
                 Collections::Buffer& scratch, Persistence::LoadAllowance& allowance);
  // How LoadItems hands the records to the strategy: one by one as they are
  // read, or (BinarySearch into an empty store) all at once in key order
  // when they have been read, the record `firstRepeated` (kNoNode: none)
  // failing as a repeated key. `byKey` lists the first `records` records
  // in key order and `nodeOf` the node each was loaded into (kNoNode while
  // not loaded); both point into memory LoadItems owns.
  struct LoadOrder {
    bool sortedIndex = false;
    uint32_t firstRepeated = kNoNode;
    uint32_t records = 0;
    uint32_t* byKey = nullptr;
    uint32_t* nodeOf = nullptr;
  };
  enum RecordIndexing { kIndexNow, kIndexLater, kRepeatedKey };
  bool LoadEachItem(const SectionSource& source, const Persistence::FileHeader& header,
                    uint64_t& next, const Collections::Buffer& keys, Collections::Buffer& section,
                    Collections::Buffer& scratch, Persistence::LoadAllowance& allowance,
                    LoadOrder& order);
  // Sorts the first `n` records of `keys` into `order` by key (file order
  // among equal keys) and finds the first that an earlier one repeats.
  static void SortByKey(const Collections::Buffer& keys, uint32_t n, uint32_t* order,
                        uint32_t& firstRepeated);
  // Hands every loaded record to the strategy in ascending key order.
  void IndexInKeyOrder(const LoadOrder& order);
  // Gives the paths of a section of `bytes` plain bytes one block of
  // `loadedTexts`, when the allowance can take it; otherwise they are read
  // into storage of their own.
  void PoolSectionTexts(uint32_t bytes, Persistence::LoadAllowance& allowance);
  // Loads one record into the first free node: key, value list, and (with
  // kIndexNow) its place in the strategy.
  bool LoadRecord(const uint8_t* key, const Collections::Buffer& section, uint32_t start,
                  uint32_t length, Persistence::LoadAllowance& allowance, RecordIndexing indexing);

  // Links nodes [first, last] into a free chain ending in kNoNode.
  void ChainFreeNodes(uint32_t first, uint32_t last);
  // Picks the record that a new key evicts from a full store.
  uint32_t ChooseVictim(const VictimChooser& chooser);
  // Copies `value` into `spareValue` (allocated on first use); false when
  // the copy cannot be completed.
  bool PrepareValue(const StringList& value);
  // Writes `key` into the newest node and moves the prepared value into its
  // slot, constructing the slot on its first use.
  void StoreInTail(const Types::UInt128& key);
};

}  // namespace Korvane::Collections::DB
