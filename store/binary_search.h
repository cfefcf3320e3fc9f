// BinarySearch: the record store's search strategy that keeps a sorted array
// of node indices and searches it by bisection.
//
// Invariant between operations: the entries of `sorted` in use are exactly
// the node indices of the store's records, in strictly ascending key order
// (UInt128 order), and their number equals the store's record count.
// `lastPosition` is where the last GetLocation ended: the position of the key
// found, or the number of entries with smaller keys for a missing key.
//
// Ownership: `sorted` is owned, from the module heap; lookups allocate
// nothing, only Init and Grow do.
//
// Thread safety: none of its own; the store serialises every call (see
// search_interface.h for the contract with the store).
#pragma once

#include <cstdint>

#include "store/node_index.h"
#include "store/search_interface.h"

namespace Korvane::Collections::DB::Base {

class BinarySearch final : public RecordSearch {
 public:
  BinarySearch() = default;
  ~BinarySearch() override;

  uint32_t GetLocation(const Types::UInt128* key, const StorageNode* nodes) override;
  uint32_t GetLocationOfIndex(const Types::UInt128* key, const StorageNode* nodes) override;
  bool Delete(const Types::UInt128* key, const StorageNode* nodes, uint32_t& node,
              bool& missing) override;
  bool Compact() override;
  bool MarkKeyAsDeleted(uint32_t position) override;
  bool Grow(uint32_t newCapacity, uint32_t maxRecords) override;
  void Release() override;
  void Reset() override;
  bool Init(uint32_t initialCapacity, uint32_t maxRecords, uint64_t userData) override;
  bool InsertNewElement(uint32_t node) override;
  bool OverwriteOldElement(uint32_t node, const StorageNode* nodes) override;
  uint32_t GetMemoryUsage() const override;

  // Read access for inspection (consistency checks, dump tools).
  const uint32_t* Sorted() const { return sorted.Entries(); }
  uint32_t Count() const { return sorted.Count(); }
  uint32_t LastPosition() const { return lastPosition; }
  uint32_t Capacity() const { return sorted.Capacity(); }

 private:
  NodeIndex sorted;
  uint32_t lastPosition = 0;
};

}  // namespace Korvane::Collections::DB::Base
