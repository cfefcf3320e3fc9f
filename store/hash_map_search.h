// HashMapSearch: the record store's strategy that maps a 64-bit hash of each
// record's key to the record's node index in a HashMap (hash_map.h). Lookup,
// insertion and eviction take constant time on average.
//
// The key hash is 64-bit FNV-1a over the key's 16 bytes in memory order.
// Identity: the map stores no keys; a hash hit counts only when the key of
// the record it leads to equals the searched key, read from the store's node
// array. A key whose hash another record's key already has is a miss, and
// cannot be stored beside it (its insertion is refused), so a collision never
// reads or overwrites another record.
//
// A lookup remembers the hash it computed (`lastHash`) and the map remembers
// the place it examined; the insertion or overwrite that follows consumes
// both.
//
// Invariant between operations: the map holds one entry per record of the
// store, hash of the record's key to its node index.
//
// Ownership: the map and everything it allocates are owned, from the module
// heap.
//
// Thread safety: the store serialises every call (see search_interface.h);
// the map's own mutex is taken only around Delete's lookup, by Reset,
// Release and the destructor.
#pragma once

#include <cstdint>

#include "store/hash_map.h"
#include "store/search_interface.h"

namespace Korvane::Collections::DB::Base {

class HashMapSearch final : public RecordSearch {
 public:
  using Map = HashMap<uint64_t, uint32_t>;

  // 64-bit FNV-1a over the 16 bytes of `key` in memory order.
  static uint64_t KeyHash(const Types::UInt128& key);

  HashMapSearch() = default;
  ~HashMapSearch() override = default;

  uint32_t GetLocation(const Types::UInt128* key, const StorageNode* nodes) override;
  // The low 32 bits of the key's hash (the position type is 32 bits wide).
  uint32_t GetLocationOfIndex(const Types::UInt128* key, const StorageNode* nodes) override;
  bool Delete(const Types::UInt128* key, const StorageNode* nodes, uint32_t& node,
              bool& missing) override;
  bool Compact() override;
  // Removes the entry whose hash equals `position`.
  bool MarkKeyAsDeleted(uint32_t position) override;
  bool Grow(uint32_t newCapacity, uint32_t maxRecords) override;
  void Release() override;
  void Reset() override;
  bool Init(uint32_t initialCapacity, uint32_t maxRecords, uint64_t userData) override;
  bool InsertNewElement(uint32_t node) override;
  bool OverwriteOldElement(uint32_t node, const StorageNode* nodes) override;
  uint32_t GetMemoryUsage() const override;

  // Read access for inspection (consistency checks, dump tools).
  const Map& Index() const { return map; }

 private:
  // True when the node holds exactly `key`.
  static bool IsKeyOf(uint32_t node, const Types::UInt128& key, const StorageNode* nodes);

  Map map;
  uint64_t lastHash = 0;
  // The last lookup's hash is in the map (whether or not its key matched).
  bool hashTaken = false;
};

}  // namespace Korvane::Collections::DB::Base
