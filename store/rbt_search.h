// RBTSearch: the record store's strategy that keeps the records' node
// indices in a red-black tree (red_black_tree.h) ordered by the nodes' keys.
// Lookup, insertion and eviction visit O(log n) tree entries and move none.
//
// The tree's key is a store node index and its value is unused (always
// `nodeValue`, 0); comparisons read the UInt128 keys of the node array the
// store passes in. A lookup remembers where it ended (`lastParent`,
// `lastSide`: the empty child slot where a missing key belongs, and
// `lastKey`), which the insertion or overwrite that follows consumes.
//
// Invariant between operations: the tree holds exactly the store's record
// nodes, one entry each, in ascending key order.
//
// Ownership: the tree and its entry array are owned; the array comes from
// the module heap. The strategy is created with a tree that has its own
// mutexes; Init recreates it without, relying on the store's mutex.
//
// Thread safety: none of its own beyond the tree's; the store serialises
// every call (see search_interface.h for the contract with the store).
#pragma once

#include <cstdint>

#include "store/red_black_tree.h"
#include "store/search_interface.h"

namespace Korvane::Collections::DB::Base {

class RBTSearch final : public RecordSearch {
 public:
  using Tree = RedBlackTree<unsigned int, char>;

  RBTSearch() = default;
  ~RBTSearch() override = default;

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
  const Tree& Index() const { return tree; }
  uint32_t LastParent() const { return lastParent; }

 private:
  Tree tree;
  uint8_t lastSide = Tree::kRight;
  Types::UInt128 lastKey;
  uint32_t lastParent = kNoNode;
  char nodeValue = 0;
  uint32_t lastFound = kNoNode;
};

}  // namespace Korvane::Collections::DB::Base
