/*
 * Manages the lifetime, memory and record order of a bounded key/value store. Open picks a search
 * strategy, allocates a node array and a raw byte block for the value lists, then loads saved
 * data. Nodes are linked by index in two chains: used records from `head` to `tail`, and spare
 * ones from `freeHead`. InsertNewElement moves a node from the spare chain to the tail, calling
 * Grow when none is left. A nonzero `valueSize` marks the store as open; Release returns it to
 * zero, after which Open may run again.
 */
#include "store/record_store.h"

#include <cstring>
#include <new>
#include <utility>

#include "korvane/log.h"
#include "store/binary_search.h"
#include "store/hash_map_search.h"
#include "store/index_search.h"
#include "store/linear_search.h"
#include "store/rbt_search.h"

namespace Korvane::Collections::DB {

namespace {

using Lock = OS::Threading::MutexGuard;

}  // namespace

// Frees without saving: changes made since the last save are lost unless Close ran first.
RecordStore::~RecordStore() {
  Release();
}

// The caller owns the returned strategy. Null means either an unknown search flag or a failed
// allocation.
Base::RecordSearch* RecordStore::CreateSearchInterface(uint32_t flags) {
  switch (flags & StoreFlags::kSearchMask) {
    case StoreFlags::SearchBinary:
      return new (std::nothrow) Base::BinarySearch();
    case StoreFlags::SearchIndex:
      return new (std::nothrow) Base::IndexSearch();
    case StoreFlags::SearchLinear:
      return new (std::nothrow) Base::LinearSearch();
    case StoreFlags::SearchRBT:
      return new (std::nothrow) Base::RBTSearch();
    case StoreFlags::SearchHashMap:
      return new (std::nothrow) Base::HashMapSearch();
    default:
      KLOG_ERROR("no search strategy for these flags", flags);
      return nullptr;
  }
}

bool RecordStore::Open(const char* storePath, uint32_t initialCapacity, uint32_t maxCount,
                       uint32_t growthAmount, uint32_t storeFlags, uint16_t version,
                       uint64_t userData, StoreExtension* storeExtension, uint32_t mode,
                       uint32_t reserved, Utils::DatabaseManager* databaseManager) {
  // An open store refuses a second Open and stays as it was.
  if (valueSize != 0) return false;
  if (growthAmount == 0) {
    KLOG_WARNING("store open: growth is 0");
    return false;
  }
  if (initialCapacity > maxCount) {
    KLOG_WARNING("store open: initial capacity above max records", initialCapacity, maxCount);
    return false;
  }
  if (maxCount == 0) {
    KLOG_WARNING("store open: max records is 0");
    return false;
  }
  if (reserved == 0) {
    KLOG_WARNING("store open: reserved is 0");
    return false;
  }
#if defined(_WIN32)
  // The database manager has no Windows backend yet: such a store cannot
  // keep its data anywhere.
  if (databaseManager != nullptr) {
    KLOG_ERROR("store open: host-managed storage is not available on Windows");
    return false;
  }
#endif
  if (HasFlag(storeFlags, StoreFlags::RequireExtension) && storeExtension == nullptr) {
    KLOG_WARNING("store open: extension required");
    return false;
  }
  // The scan stops one byte past the limit, enough to tell that a path is too long without reading
  // the rest of it.
  const size_t pathLength = storePath == nullptr ? 0 : strnlen(storePath, kMaxPathLength + 1);
  if (pathLength > kMaxPathLength) {
    KLOG_WARNING("store open: path too long", kMaxPathLength + 1, storePath);
    return false;
  }
  std::memcpy(path, storePath == nullptr ? "" : storePath, pathLength);
  path[pathLength] = '\0';
  extension = storeExtension;
  growthMode = mode;
  manager = databaseManager;

  // The checks above return directly; from here on a failure goes through Release, which copes
  // with a half-built store because `capacity` is still 0 and no value list is destroyed.
  search = CreateSearchInterface(storeFlags);
  if (search == nullptr) {
    KLOG_WARNING("store open: no search strategy", storeFlags);
    Release();
    return false;
  }
  if (!search->Init(initialCapacity, maxCount, userData)) {
    KLOG_ERROR("store open: strategy init failed", initialCapacity);
    Release();
    return false;
  }
  // With a capacity of 0 no arrays exist yet and the first insertion allocates them through Grow;
  // `initialCapacity - 1` below would also wrap around.
  if (initialCapacity > 0) {
    nodes = new (std::nothrow) StorageNode[initialCapacity];
    if (nodes == nullptr) {
      KLOG_ERROR("store open: node array allocation failed", initialCapacity);
      Release();
      return false;
    }
    values = new (std::nothrow) uint8_t[static_cast<size_t>(initialCapacity) * kValueSize];
    if (values == nullptr) {
      KLOG_ERROR("store open: value block allocation failed", initialCapacity, kValueSize);
      Release();
      return false;
    }
    ChainFreeNodes(0, initialCapacity - 1);
    freeHead = 0;
  }
  maxRecords = maxCount;
  capacity = initialCapacity;
  growth = growthAmount;
  count = 0;
  flags = storeFlags;
  dataVersion = version;
  if (HasFlag(flags, StoreFlags::UseMutex)) {
    if (mutex == nullptr) mutex = OS::Threading::MutexCreate();
    if (mutex == nullptr) {
      KLOG_WARNING("store open: mutex creation failed");
      Release();
      return false;
    }
  } else {
    OS::Threading::MutexDestroy(mutex);
    mutex = nullptr;
  }
  // Marks the store open. This must precede the load step, since Clear refuses a store whose
  // `valueSize` is 0.
  valueSize = kValueSize;

  if (HasFlag(flags, StoreFlags::NoLoadOnOpen) || path[0] == '\0') return true;
  if (LoadFromStorage()) return true;
  KLOG_ERROR("store open: load failed");
  if (HasFlag(flags, StoreFlags::ClearOnLoadFailure)) {
    if (Clear()) {
      ignoredData = IgnoredData::kRefused;
      return true;
    }
    KLOG_WARNING("store open: clear after failed load failed");
  }
  KLOG_WARNING("store open failed");
  Release();
  return false;
}

// The caller holds the mutex. `busy` stays set while storage is written, so a nested save or
// Release is refused. A store without a path counts as saved.
bool RecordStore::SaveLocked() {
  if (valueSize == 0) return false;
  if (busy != 0) {
    KLOG_WARNING("store save while busy");
    return false;
  }
  busy = 1;
  const bool saved = path[0] == '\0' || SaveToStorage();
  busy = 0;
  return saved;
}

bool RecordStore::Save() {
  Lock lock(mutex);
  return SaveLocked();
}

void RecordStore::Close() {
  if (!HasFlag(flags, StoreFlags::NoSaveOnClose)) {
    // The guard's scope ends before Release, which locks the same mutex and then destroys it.
    Lock lock(mutex);
    SaveLocked();
  }
  Release();
}

void RecordStore::Release() {
  {
    Lock lock(mutex);
    if (busy != 0) {
      KLOG_WARNING("store release while busy");
      return;
    }
    // The block is plain bytes, so deleting it runs no list destructors. ValueOf reads the offsets
    // from `nodes`, which therefore has to outlive this loop.
    if (values != nullptr) {
      for (uint32_t i = 0; i < capacity; ++i) {
        if (nodes[i].valueOffset != kNoNode) ValueOf(i).~StringList();
      }
    }
    delete[] values;
    values = nullptr;
    delete spareValue;
    spareValue = nullptr;
    // Strings in the lists and in the spare may borrow their bytes from this pool, so it goes
    // after both.
    loadedTexts.Release();
    if (search != nullptr) search->Release();
    delete search;
    search = nullptr;
    delete[] nodes;
    nodes = nullptr;
    head = tail = freeHead = kNoNode;
    maxRecords = capacity = count = growth = valueSize = 0;
    path[0] = '\0';
    dataVersion = 0;
    busy = 0;
    ignoredData = IgnoredData::kNone;
  }
  OS::Threading::MutexDestroy(mutex);
  mutex = nullptr;
}

bool RecordStore::Clear() {
  if (valueSize == 0) {
    KLOG_WARNING("store clear on a closed store");
    return false;
  }
  OperationScope scope(*this);
  if (!scope.Entered()) return false;
  if (count == 0) return true;
  if (values == nullptr || search == nullptr || nodes == nullptr) return false;
  // Just the links are rewritten. Lists already constructed keep their `valueOffset`, and
  // StoreInTail reuses them instead of constructing new ones.
  ChainFreeNodes(0, capacity - 1);
  freeHead = 0;
  count = 0;
  head = tail = kNoNode;
  search->Reset();
  return true;
}

// Both ends are inclusive and `first` must not exceed `last`: 0 and 3 give 0, 1, 2, 3, end.
void RecordStore::ChainFreeNodes(uint32_t first, uint32_t last) {
  for (uint32_t i = first; i < last; ++i) {
    nodes[i].next = i + 1;
    nodes[i].prev = kNoNode;
  }
  nodes[last].next = kNoNode;
  nodes[last].prev = kNoNode;
}

bool RecordStore::Grow(uint32_t target, bool clampToMax) {
  if (capacity >= target) return true;
  if (target == kGrowByPolicy) {
    // Mode 1 grows by a percentage, rounded down but at least 1: growth 25 at capacity 10 gives
    // 2.5, so 2 more nodes and a target of 12. Other modes add `growth` nodes.
    if (growthMode == 1) {
      const double base = capacity == 0 ? 1.0 : static_cast<double>(capacity);
      uint64_t step = static_cast<uint64_t>(growth / 100.0 * base);
      if (step == 0) step = 1;
      target = capacity + static_cast<uint32_t>(step);
    } else {
      target = capacity + growth;
    }
  }
  if (target > maxRecords && !clampToMax) {
    KLOG_WARNING("store growth beyond max records");
    return false;
  }
  // With a maximum of 100, a target of 110 is cut to 100 when clamping is allowed.
  const uint32_t n = target < maxRecords ? target : maxRecords;
  if (n < capacity + 1) {
    KLOG_WARNING("store growth refused: at max records", maxRecords);
    return false;
  }
  if (!search->Grow(n, maxRecords)) {
    KLOG_ERROR("store growth: strategy growth failed", n);
    return false;
  }
  // Both arrays are allocated before any record moves, so a failure here leaves the current ones
  // untouched.
  auto* grownNodes = new (std::nothrow) StorageNode[n];
  if (grownNodes == nullptr) {
    KLOG_ERROR("store growth: node array allocation failed", n);
    return false;
  }
  auto* grownValues = new (std::nothrow) uint8_t[static_cast<size_t>(n) * valueSize];
  if (grownValues == nullptr) {
    delete[] grownNodes;
    KLOG_ERROR("store growth: value block allocation failed", n);
    return false;
  }
  // Value lists are relocated by move: nothing is allocated, nothing is lost.
  for (uint32_t i = 0; i < capacity; ++i) {
    // The copied node stays valid because `valueOffset` is relative to the block, not a pointer.
    grownNodes[i] = nodes[i];
    if (nodes[i].valueOffset == kNoNode) continue;
    StringList& old = ValueOf(i);
    new (grownValues + nodes[i].valueOffset) StringList(std::move(old));
    old.~StringList();
  }
  delete[] values;
  values = grownValues;
  delete[] nodes;
  nodes = grownNodes;
  ChainFreeNodes(capacity, n - 1);
  if (freeHead == kNoNode) {
    freeHead = capacity;
  } else {
    // The new nodes join the end of the spare chain: growing from 4 to 6 with node 3 spare gives
    // 3, 4, 5.
    uint32_t last = freeHead;
    while (nodes[last].next != kNoNode) last = nodes[last].next;
    nodes[last].next = capacity;
  }
  capacity = n;
  return true;
}

bool RecordStore::InsertNewElement(bool notifySearch) {
  if (capacity == count && !Grow(kGrowByPolicy, true)) {
    KLOG_WARNING("store insertion: growth failed");
    return false;
  }
  const uint32_t node = freeHead;
  // The strategy goes first, so its refusal leaves both chains unchanged. The node has no new key
  // yet: a tree strategy links it where the preceding GetLocation ended, and the caller fills in
  // the key afterwards.
  if (notifySearch && !search->InsertNewElement(node)) {
    KLOG_WARNING("store insertion refused by the strategy", node);
    return false;
  }
  freeHead = nodes[node].next;
  nodes[node].next = kNoNode;
  if (count == 0) {
    nodes[node].prev = kNoNode;
    head = node;
  } else {
    nodes[node].prev = tail;
    nodes[tail].next = node;
  }
  tail = node;
  ++count;
  return true;
}

// The node must already be in the used chain. Moving B in A, B, C links A with C, then puts B
// behind C, giving A, C, B.
void RecordStore::MoveToTail(uint32_t node) {
  if (node == tail) return;
  nodes[tail].next = node;
  if (node == head) head = nodes[node].next;
  const uint32_t before = nodes[node].prev;
  const uint32_t after = nodes[node].next;
  if (before != kNoNode) nodes[before].next = after;
  if (after != kNoNode) nodes[after].prev = before;
  // `tail` must still name the old last node here.
  nodes[node].prev = tail;
  nodes[node].next = kNoNode;
  tail = node;
}

// Valid just for a node whose list has been constructed, that is, whose `valueOffset` is not
// `kNoNode`.
StringList& RecordStore::ValueOf(uint32_t node) const {
  return *std::launder(reinterpret_cast<StringList*>(values + nodes[node].valueOffset));
}

bool RecordStore::IsOpen() const {
  Lock lock(mutex);
  return valueSize != 0;
}

uint32_t RecordStore::Count() const {
  Lock lock(mutex);
  return count;
}

uint32_t RecordStore::Capacity() const {
  Lock lock(mutex);
  return capacity;
}

uint32_t RecordStore::MaxRecords() const {
  Lock lock(mutex);
  return maxRecords;
}

}  // namespace Korvane::Collections::DB
