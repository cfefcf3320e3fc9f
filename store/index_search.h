// IndexSearch: the record store's direct-address strategy for stores whose
// keys are small numbers. A key's table index is its low 32 bits (the UInt128
// conversion to uint32_t); the table holds, for every admissible index k
// (0 <= k < size, size = the store's maxRecords), the node of the record with
// that index, or kNoNode.
//
// Identity: two keys that agree in their low 32 bits are the same record to
// this strategy; the higher bits are never compared. Keys at or beyond `size`
// cannot be stored: their lookup leaves `lastPosition` at kNoNode, and the
// insertion or overwrite that follows is refused.
//
// Table life: Init with an initial capacity of 0 allocates nothing; the first
// Grow of the store then allocates all `size` entries at once. From then on
// the table never changes size.
//
// Ownership: `table` is owned, from the module heap.
//
// Thread safety: none of its own; the store serialises every call (see
// search_interface.h for the contract with the store).
#pragma once

#include <cstdint>

#include "store/node_index.h"
#include "store/search_interface.h"

namespace Korvane::Collections::DB::Base {

class IndexSearch final : public RecordSearch {
 public:
  IndexSearch() = default;
  ~IndexSearch() override;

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
  const uint32_t* Table() const { return table.Entries(); }
  uint32_t Size() const { return size; }
  uint32_t LastPosition() const { return lastPosition; }

 private:
  // Allocates `size` entries, all kNoNode; false (logged) when that fails.
  bool AllocateTable();
  bool HasTable() const { return table.Entries() != nullptr; }

  // Every admissible key's entry, all `size` of them in use, once allocated.
  NodeIndex table;
  uint32_t size = 0;
  uint32_t lastPosition = 0;
};

}  // namespace Korvane::Collections::DB::Base
