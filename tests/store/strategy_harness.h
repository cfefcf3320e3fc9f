// Plays the record store's part for one search strategy in tests: a node
// array and the store's protocol around it (a lookup, then an insertion or an
// overwrite at the place the lookup remembered, then the key write), so that
// a strategy can be driven and checked without a store.
//
// Thread safety: none; one test thread.
#pragma once

#include <cstdint>
#include <vector>

#include "store/search_interface.h"
#include "store/storage_node.h"
#include "store/uint128.h"

namespace StrategyChecks {

class StrategyHarness {
 public:
  using RecordSearch = Korvane::Collections::DB::Base::RecordSearch;
  using StorageNode = Korvane::Collections::DB::StorageNode;
  using UInt128 = Korvane::Types::UInt128;

  StrategyHarness(RecordSearch& strategy, uint32_t maxRecords)
      : search(strategy), nodes(maxRecords) {}

  // The node holding `key`, or kNoNode.
  uint32_t Find(const UInt128& key) { return search.GetLocation(&key, nodes.data()); }

  // Adds `key` in the next unused node; false when present or refused.
  bool Add(const UInt128& key) {
    if (Find(key) != Korvane::Collections::DB::kNoNode || used == nodes.size()) return false;
    if (!search.InsertNewElement(used)) return false;
    nodes[used].key = key;
    records.push_back(used++);
    return true;
  }

  // Gives node `victim` the new key `key`, as a full store evicts.
  bool Replace(uint32_t victim, const UInt128& key) {
    if (Find(key) != Korvane::Collections::DB::kNoNode) return false;
    if (!search.OverwriteOldElement(victim, nodes.data())) return false;
    nodes[victim].key = key;
    return true;
  }

  const StorageNode* Nodes() const { return nodes.data(); }
  StorageNode& Node(uint32_t i) { return nodes[i]; }
  const std::vector<uint32_t>& Records() const { return records; }

 private:
  RecordSearch& search;
  std::vector<StorageNode> nodes;
  std::vector<uint32_t> records;
  uint32_t used = 0;
};

}  // namespace StrategyChecks
