// HashMap<Key, Value>: a hash map from an unsigned integer hash to a value,
// with buckets of at most eight slots. It stores no original keys and never
// compares them: an entry is its hash, and two keys with equal hashes are one
// entry to the map.
//
// Layout: `bucketCount` buckets, always a prime of a fixed size table. A
// bucket gets an array of 4 slots on first use and one of 8 when a fifth
// entry arrives (its bit in `bigBuckets` is then set); a slot holds the hash
// and the value in its own allocation. The bucket's `mask` has bit s set when
// slot s is in use; used slots are visited from the lowest set bit upwards
// with two 256-entry bit tables, never by scanning free slots. Only a ninth
// entry in one bucket grows the whole map (ReHash) to the next prime size.
//
// Invariants: an entry with hash h lies in bucket h mod bucketCount; no two
// entries have equal hashes; slots 4 to 7 exist only in a bucket whose
// `bigBuckets` bit is set; a slot not in use holds no value; `entryCount` is
// the number of used slots; `memoryUsage` = 16 per bucket + bitmapSize + 64
// per bucket with a slot array + 64 more per enlarged bucket; `slotArrays` is
// the number of buckets with a slot array.
//
// Protocol: `Get(h)` remembers the bucket and slot it examined
// (`lastBucket`, `lastSlot`); `_Insert` and `_Delete` act on that place, so
// callers call `Get` first, with nothing in between that uses the map.
//
// Ownership: buckets, slot arrays, bitmap and values are owned and come from
// the module heap.
//
// Thread safety: the map's own mutex (created by Create) is taken only by
// Reset, Release and the destructor; callers hold it (`Mutex()`) around other
// sequences that need it, or serialise the map themselves.
//
// Failures are logged (warnings for refused or failed steps, errors when a
// rehash fails part-way) and answered false; a failed insertion or rehash
// leaves every entry in place. Nothing throws.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "korvane/log.h"
#include "korvane/threading.h"
#include "store/array.h"

namespace Korvane::Collections {

namespace HashMapTables {

// The bucket counts, indexed by size index.
inline constexpr std::array<uint32_t, 32> kSizes = {
    53,      107,     223,     449,     907,      1543,     2203,     3307,
    4969,    7457,    11197,   16811,   25219,    37831,    56747,    85121,
    127691,  199559,  299357,  449051,  673579,   1010381,  1515583,  2273399,
    3801827, 5141093, 6653833, 8336873, 10037129, 12547813, 15048079, 18049697};

// For a mask c: c AND (c - 1), the mask without its lowest set bit.
inline constexpr std::array<uint8_t, 256> kWithoutLowestBit = [] {
  std::array<uint8_t, 256> table{};
  for (unsigned c = 1; c < 256; ++c) table[c] = static_cast<uint8_t>(c & (c - 1));
  return table;
}();

// For a mask c: the index of its lowest set bit (0 for c = 0).
inline constexpr std::array<uint8_t, 256> kLowestBit = [] {
  std::array<uint8_t, 256> table{};
  for (unsigned c = 1; c < 256; ++c) {
    uint8_t bit = 0;
    while ((c & (1u << bit)) == 0) ++bit;
    table[c] = bit;
  }
  return table;
}();

}  // namespace HashMapTables

template <typename Key, typename Value>
class HashMap {
  static_assert(std::is_unsigned_v<Key>, "the map's keys are unsigned hashes");

 public:
  // One slot: a hash and its value, in its own allocation (none while free).
  struct DataNode {
    Key key{};
    Value* value = nullptr;

    DataNode() = default;
    ~DataNode() { delete value; }
    DataNode(const DataNode&) = delete;
    DataNode& operator=(const DataNode&) = delete;
  };

  struct Bucket {
    DataNode* slots = nullptr;  // none, 4 or (with the bigBuckets bit) 8 slots
    uint8_t mask = 0;           // bit s set when slot s is in use
  };

  // Free 4-slot arrays that a rehash hands to new buckets.
  using Spares = Array<DataNode*>;

  static constexpr uint32_t kSmallBucketSlots = 4;
  static constexpr uint32_t kLargeBucketSlots = 8;
  // `lastSlot` after a miss in a bucket whose eight slots are all in use.
  static constexpr uint32_t kBucketFull = 8;
  static constexpr uint32_t kLargestSizeIndex = 31;
  // The bytes `memoryUsage` counts per bucket and per slot array.
  static constexpr uint32_t kBucketBytes = 16;
  static constexpr uint32_t kSlotArrayBytes = 64;
  // Spare arrays a rehash keeps on its own frame.
  static constexpr uint32_t kSpareArrays = 256;

  HashMap() = default;
  ~HashMap() {
    {
      OS::Threading::MutexGuard lock(mutex);
      FreeBuckets();
    }
    OS::Threading::MutexDestroy(mutex);
  }
  HashMap(const HashMap&) = delete;
  HashMap& operator=(const HashMap&) = delete;

  // Chooses the smallest table size of at least `initialCapacity` buckets
  // (the largest size for anything above it) and makes a new mutex. A map
  // created before is emptied and freed first. Buckets are allocated by
  // InitializeLazy.
  bool Create(uint32_t initialCapacity) {
    Release();
    const auto* size = std::lower_bound(HashMapTables::kSizes.begin(), HashMapTables::kSizes.end(),
                                        initialCapacity);
    if (size == HashMapTables::kSizes.end()) --size;
    sizeIndex = initialSizeIndex = static_cast<uint32_t>(size - HashMapTables::kSizes.begin());
    bucketCount = *size;
    OS::Threading::MutexDestroy(mutex);
    mutex = OS::Threading::MutexCreate();
    if (mutex == nullptr) {
      KLOG_WARNING("hash map create: mutex creation failed");
      return false;
    }
    return true;
  }

  // Allocates the buckets and the bitmap once.
  bool InitializeLazy() {
    if (created != 0) return true;
    buckets = new (std::nothrow) Bucket[bucketCount];
    if (buckets == nullptr) {
      KLOG_WARNING("hash map: bucket allocation failed", bucketCount);
      return false;
    }
    bitmapSize = (bucketCount + 7) / 8;
    bigBuckets = new (std::nothrow) uint8_t[bitmapSize]();
    if (bigBuckets == nullptr) {
      delete[] buckets;
      buckets = nullptr;
      bitmapSize = 0;
      KLOG_ERROR("hash map: bitmap allocation failed", bucketCount);
      return false;
    }
    memoryUsage += kBucketBytes * bucketCount + bitmapSize;
    created = 1;
    return true;
  }

  // Looks hash `h` up. Found: `lastSlot` is its slot. Missing: `lastSlot` is
  // the first free slot of the bucket, 0 without a slot array, kBucketFull
  // when all eight slots are in use. A map without buckets finds nothing.
  bool Get(Key h) {
    if (created == 0) {
      lastBucket = 0;
      lastSlot = 0;
      return false;
    }
    lastBucket = static_cast<uint32_t>(h % bucketCount);
    const Bucket& bucket = buckets[lastBucket];
    if (bucket.slots == nullptr) {
      lastSlot = 0;
      return false;
    }
    for (uint8_t used = bucket.mask; used != 0; used = HashMapTables::kWithoutLowestBit[used]) {
      const uint8_t slot = HashMapTables::kLowestBit[used];
      if (bucket.slots[slot].key == h) {
        lastSlot = slot;
        return true;
      }
    }
    lastSlot = bucket.mask == 0xFF ? kBucketFull
                                   : HashMapTables::kLowestBit[static_cast<uint8_t>(~bucket.mask)];
    return false;
  }

  // The value of the entry the last successful Get found.
  Value FoundValue() const { return *buckets[lastBucket].slots[lastSlot].value; }

  // Adds (h, v) at the place the last (missing) Get(h) found, enlarging the
  // bucket or rehashing the map as needed; a new slot array comes from
  // `spares` when given and not empty. False leaves the entries unchanged.
  bool _Insert(Key h, Value v, Spares* spares) {
    if (created == 0) {
      KLOG_WARNING("hash map insert before the buckets exist");
      return false;
    }
    auto* value = new (std::nothrow) Value(v);
    if (value == nullptr) {
      KLOG_WARNING("hash map insert: value allocation failed");
      return false;
    }
    if (Place(h, value, spares, true) != Placement::kPlaced) {
      delete value;
      return false;
    }
    return true;
  }

  // Frees the entry the last successful Get found.
  bool _Delete() {
    if (created == 0 || lastBucket >= bucketCount) {
      KLOG_WARNING("hash map delete outside the buckets", lastBucket);
      return false;
    }
    Bucket& bucket = buckets[lastBucket];
    if (bucket.slots == nullptr || lastSlot >= SlotsOf(lastBucket) ||
        (bucket.mask & (1u << lastSlot)) == 0) {
      KLOG_WARNING("hash map delete at an empty slot", lastBucket, lastSlot);
      return false;
    }
    DataNode& slot = bucket.slots[lastSlot];
    delete slot.value;
    slot.value = nullptr;
    bucket.mask = static_cast<uint8_t>(bucket.mask & ~(1u << lastSlot));
    --entryCount;
    return true;
  }

  // Gives bucket `b` eight slots (its four entries keep their values).
  bool ResizeBucket(uint32_t b) {
    if (IsBig(b)) return true;
    auto* large = new (std::nothrow) DataNode[kLargeBucketSlots];
    if (large == nullptr) {
      KLOG_WARNING("hash map: bucket enlargement failed", b);
      return false;
    }
    Bucket& bucket = buckets[b];
    for (uint32_t s = 0; s < kSmallBucketSlots; ++s) {
      large[s].key = bucket.slots[s].key;
      large[s].value = std::exchange(bucket.slots[s].value, nullptr);
    }
    delete[] bucket.slots;
    bucket.slots = large;
    bigBuckets[b / 8] = static_cast<uint8_t>(bigBuckets[b / 8] | (1u << (b % 8)));
    memoryUsage += kSlotArrayBytes;
    return true;
  }

  // Grows the map to the next size at which every entry fits in its bucket.
  // The old buckets stay intact until the new ones hold every entry, so a
  // failure at any step leaves the map at its old size with every entry.
  bool ReHash() {
    if (sizeIndex + 1 > kLargestSizeIndex) {
      KLOG_WARNING("hash map rehash: no larger size", sizeIndex);
      return false;
    }
    DataNode* spareArea[kSpareArrays];
    Spares spares(spareArea, kSpareArrays);
    CollectEmptyArrays(spares);
    Rebuild outcome = Rebuild::kOverflow;
    for (uint32_t target = sizeIndex + 1;
         outcome == Rebuild::kOverflow && target <= kLargestSizeIndex; ++target) {
      outcome = RebuildAt(target, spares);
    }
    DataNode* slots = nullptr;
    for (uint32_t i = 0; i < spares.Count(); ++i) {
      if (spares.Get(i, slots)) delete[] slots;
    }
    if (outcome == Rebuild::kOverflow) KLOG_WARNING("hash map rehash: no size fits the entries");
    return outcome == Rebuild::kRebuilt;
  }

  // Frees every slot array and value; the buckets and the size stay.
  void Clear() {
    if (created == 0) return;
    for (uint32_t b = 0; b < bucketCount; ++b) {
      delete[] buckets[b].slots;
      buckets[b] = Bucket{};
    }
    std::memset(bigBuckets, 0, bitmapSize);
    slotArrays = 0;
    entryCount = 0;
    memoryUsage = kBucketBytes * bucketCount + bitmapSize;
  }

  // Empties the map at its current size (under the map's mutex).
  void Reset() {
    OS::Threading::MutexGuard lock(mutex);
    Clear();
  }

  // Frees everything but the mutex (under it); Create starts afresh.
  void Release() {
    OS::Threading::MutexGuard lock(mutex);
    FreeBuckets();
  }

  OS::Threading::Mutex Mutex() const { return mutex; }
  bool IsCreated() const { return created != 0; }
  uint32_t BucketCount() const { return bucketCount; }
  uint32_t EntryCount() const { return entryCount; }
  uint32_t MemoryUsage() const { return memoryUsage; }
  uint32_t SizeIndex() const { return sizeIndex; }
  uint32_t InitialSizeIndex() const { return initialSizeIndex; }
  uint32_t BitmapSize() const { return bitmapSize; }
  uint32_t SlotArrays() const { return slotArrays; }
  uint32_t LastSlot() const { return lastSlot; }
  // Bucket `b` (below BucketCount() of a created map), for inspection.
  const Bucket& BucketAt(uint32_t b) const { return buckets[b]; }
  bool IsBig(uint32_t b) const { return (bigBuckets[b / 8] & (1u << (b % 8))) != 0; }
  uint32_t SlotsOf(uint32_t b) const { return IsBig(b) ? kLargeBucketSlots : kSmallBucketSlots; }

 private:
  enum class Placement { kPlaced, kFailed, kBucketFull };
  enum class Rebuild { kRebuilt, kFailed, kOverflow };

  // The fields a rehash swaps out while it builds the new buckets.
  struct Table {
    Bucket* buckets;
    uint8_t* bigBuckets;
    uint32_t bitmapSize;
    uint32_t bucketCount;
    uint32_t entryCount;
    uint32_t memoryUsage;
    uint32_t slotArrays;
  };

  Table Detach() const {
    return {buckets, bigBuckets, bitmapSize, bucketCount, entryCount, memoryUsage, slotArrays};
  }
  void Install(const Table& table) {
    buckets = table.buckets;
    bigBuckets = table.bigBuckets;
    bitmapSize = table.bitmapSize;
    bucketCount = table.bucketCount;
    entryCount = table.entryCount;
    memoryUsage = table.memoryUsage;
    slotArrays = table.slotArrays;
  }

  // Frees the slot arrays, buckets and bitmap of `table` but not the values,
  // which belong to the other table of a rehash.
  static void FreeTableKeepingValues(const Table& table) {
    for (uint32_t b = 0; b < table.bucketCount; ++b) {
      DataNode* slots = table.buckets[b].slots;
      if (slots == nullptr) continue;
      const bool big = (table.bigBuckets[b / 8] & (1u << (b % 8))) != 0;
      const uint32_t n = big ? kLargeBucketSlots : kSmallBucketSlots;
      for (uint32_t s = 0; s < n; ++s) slots[s].value = nullptr;
      delete[] slots;
    }
    delete[] table.buckets;
    delete[] table.bigBuckets;
  }

  void FreeBuckets() {
    if (created == 0) return;
    Clear();
    delete[] buckets;
    delete[] bigBuckets;
    buckets = nullptr;
    bigBuckets = nullptr;
    memoryUsage = 0;
    sizeIndex = 0;
    bucketCount = 0;
    bitmapSize = 0;
    created = 0;
  }

  // A 4-slot array for a bucket: the last spare when there is one, else new.
  DataNode* TakeSlotArray(Spares* spares) {
    DataNode* slots = nullptr;
    if (spares != nullptr && spares->Count() > 0) {
      if (!spares->Get(spares->Count() - 1, slots) || !spares->PopBack()) {
        KLOG_WARNING("hash map: no spare slot array");
        return nullptr;
      }
      return slots;
    }
    slots = new (std::nothrow) DataNode[kSmallBucketSlots];
    if (slots == nullptr) KLOG_WARNING("hash map: slot array allocation failed");
    return slots;
  }

  // Stores (h, value) at lastBucket/lastSlot, taking ownership of `value`
  // when it answers kPlaced. A full bucket rehashes the map when mayRehash,
  // else answers kBucketFull.
  Placement Place(Key h, Value* value, Spares* spares, bool mayRehash) {
    for (;;) {
      Bucket& bucket = buckets[lastBucket];
      if (bucket.slots == nullptr) {
        bucket.slots = TakeSlotArray(spares);
        if (bucket.slots == nullptr) return Placement::kFailed;
        ++slotArrays;
        memoryUsage += kSlotArrayBytes;
      }
      if (lastSlot < kSmallBucketSlots) break;
      if (!ResizeBucket(lastBucket)) {
        KLOG_WARNING("hash map insert: bucket enlargement failed", lastBucket);
        return Placement::kFailed;
      }
      if (lastSlot < kBucketFull) break;
      if (!mayRehash) return Placement::kBucketFull;
      if (!ReHash()) {
        KLOG_WARNING("hash map insert: rehash failed", bucketCount);
        return Placement::kFailed;
      }
      Get(h);
    }
    Bucket& bucket = buckets[lastBucket];
    DataNode& slot = bucket.slots[lastSlot];
    delete slot.value;
    slot.key = h;
    slot.value = value;
    bucket.mask = static_cast<uint8_t>(bucket.mask | (1u << lastSlot));
    ++entryCount;
    return Placement::kPlaced;
  }

  // Hands the 4-slot arrays of buckets that hold no entry to `spares`, for
  // the new buckets of a rehash. They are not needed to roll it back.
  void CollectEmptyArrays(Spares& spares) {
    for (uint32_t b = 0; b < bucketCount && spares.Count() < kSpareArrays; ++b) {
      Bucket& bucket = buckets[b];
      if (bucket.slots == nullptr || bucket.mask != 0 || IsBig(b)) continue;
      if (!spares.Add(bucket.slots)) break;
      bucket.slots = nullptr;
      --slotArrays;
      memoryUsage -= kSlotArrayBytes;
    }
  }

  // Builds buckets of size index `target` holding every entry. Rebuilt: the
  // old buckets are freed. Otherwise they are reinstalled untouched.
  Rebuild RebuildAt(uint32_t target, Spares& spares) {
    const uint32_t n = HashMapTables::kSizes[target];
    auto* newBuckets = new (std::nothrow) Bucket[n];
    if (newBuckets == nullptr) {
      KLOG_WARNING("hash map rehash: bucket allocation failed", n);
      return Rebuild::kFailed;
    }
    const uint32_t newBitmapSize = (n + 7) / 8;
    auto* newBitmap = new (std::nothrow) uint8_t[newBitmapSize]();
    if (newBitmap == nullptr) {
      delete[] newBuckets;
      KLOG_ERROR("hash map rehash: bitmap allocation failed", n);
      return Rebuild::kFailed;
    }
    const Table old = Detach();
    Install({newBuckets, newBitmap, newBitmapSize, n, 0, kBucketBytes * n + newBitmapSize, 0});
    // The new slots share the old values; ownership passes with the commit.
    Rebuild outcome = Rebuild::kRebuilt;
    for (uint32_t b = 0; b < old.bucketCount && outcome == Rebuild::kRebuilt; ++b) {
      const Bucket& from = old.buckets[b];
      for (uint8_t used = from.mask; used != 0; used = HashMapTables::kWithoutLowestBit[used]) {
        const DataNode& slot = from.slots[HashMapTables::kLowestBit[used]];
        if (Get(slot.key)) {
          KLOG_ERROR("hash map rehash: hash present twice", b);
          outcome = Rebuild::kFailed;
          break;
        }
        const Placement placed = Place(slot.key, slot.value, &spares, false);
        if (placed != Placement::kPlaced) {
          outcome = placed == Placement::kBucketFull ? Rebuild::kOverflow : Rebuild::kFailed;
          break;
        }
      }
    }
    if (outcome == Rebuild::kRebuilt) {
      FreeTableKeepingValues(old);
      sizeIndex = target;
      return outcome;
    }
    FreeTableKeepingValues(Detach());
    Install(old);
    if (outcome == Rebuild::kFailed) {
      KLOG_ERROR("hash map rehash failed; the map keeps its size", bucketCount);
    }
    return outcome;
  }

  Bucket* buckets = nullptr;
  uint8_t* bigBuckets = nullptr;
  uint32_t initialSizeIndex = 0;
  uint32_t entryCount = 0;
  uint32_t memoryUsage = 0;
  uint32_t sizeIndex = 0;
  uint32_t bitmapSize = 0;
  uint32_t slotArrays = 0;
  uint32_t bucketCount = 0;
  uint32_t lastBucket = 0;
  uint32_t lastSlot = 0;
  uint8_t created = 0;
  OS::Threading::Mutex mutex = nullptr;
};

}  // namespace Korvane::Collections
