// LinearSearch: the record store's strategy that lists the records' node
// indices in the order they were first added and scans that list.
//
// Invariant between operations: the entries of `items` in use are exactly
// the node indices of the store's records (in first-insertion order;
// an evicted node keeps its place and is found by its new key once the store
// writes it). `lastPosition` is the position of the key found by the last
// GetLocation, 0 after a miss.
//
// Ownership: `items` is owned, from the module heap; only Init and Grow
// allocate.
//
// Thread safety: none of its own; the store serialises every call (see
// search_interface.h for the contract with the store).
#pragma once

#include <cstdint>

#include "store/node_index.h"
#include "store/search_interface.h"

namespace Korvane::Collections::DB::Base {

class LinearSearch final : public RecordSearch {
 public:
  LinearSearch() = default;
  ~LinearSearch() override;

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
  const uint32_t* Items() const { return items.Entries(); }
  uint32_t Count() const { return items.Count(); }
  uint32_t LastPosition() const { return lastPosition; }
  uint32_t Capacity() const { return items.Capacity(); }

 private:
  NodeIndex items;
  uint32_t lastPosition = 0;
};

}  // namespace Korvane::Collections::DB::Base
