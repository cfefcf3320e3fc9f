// Structural checkers of the search strategies, for tests: each answers an
// empty string when every invariant holds, else a description of the first
// violation found.
//
//   CheckTree      - a red-black tree: colours, black height, parent and
//                    child links, in-order key order, count and free list.
//   TreeHeight     - the height of a tree (levels from the root).
//   CheckHashMap   - a hash map: bucket size, placement (hash mod bucket
//                    count), masks against slots, no duplicate hashes,
//                    entryCount, slotArrays and memoryUsage by its formula.
//   CheckStrategy  - any of the five strategies against the record nodes of
//                    a store: the index holds exactly those nodes, in order
//                    where the strategy keeps one.
//   CheckStoreStrategy - CheckStrategy on an inspectable store's own search
//                    and record nodes (store_inspection.h).
//
// Thread safety: read-only walks without locks; call them on objects no
// other thread uses at that moment.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "store/binary_search.h"
#include "store/hash_map.h"
#include "store/hash_map_search.h"
#include "store/index_search.h"
#include "store/linear_search.h"
#include "store/rbt_search.h"
#include "store/red_black_tree.h"
#include "store/storage_node.h"
#include "tests/store/record_store_test_peer.h"

namespace StrategyChecks {

using Korvane::Collections::DB::kNoNode;
using Korvane::Collections::DB::RecordStore;
using Korvane::Collections::DB::StorageNode;
using Peer = Korvane::Collections::DB::RecordStoreTestPeer;
namespace Base = Korvane::Collections::DB::Base;

inline std::string At(const char* what, uint64_t where) {
  return std::string(what) + " at " + std::to_string(where);
}

// `less(a, b)` orders two tree entries by their keys.
template <typename Tree, typename Less>
std::string CheckTree(const Tree& tree, Less less) {
  using Node = typename Tree::Node;
  const uint32_t entries = tree.EntryCount();
  const uint32_t root = tree.Root();
  if ((root == Tree::kNone) != (tree.Count() == 0)) return "root and count disagree";
  std::vector<int> seen(entries, 0);
  std::vector<uint32_t> inOrder;
  int blackHeight = -1;
  std::string problem;
  // Recursive walk: returns nothing, records the first problem.
  std::function<void(uint32_t, uint32_t, int)> walk = [&](uint32_t at, uint32_t parent,
                                                          int blacks) {
    if (!problem.empty()) return;
    if (at == Tree::kNone) {
      if (blackHeight < 0) blackHeight = blacks;
      if (blacks != blackHeight) problem = "black heights differ";
      return;
    }
    if (at >= entries) {
      problem = At("link beyond the entry array", at);
      return;
    }
    if (seen[at]++ != 0) {
      problem = At("entry reached twice", at);
      return;
    }
    const Node& entry = tree.Entry(at);
    if (entry.parent != parent) {
      problem = At("parent link wrong", at);
      return;
    }
    if (entry.color != Tree::kRed && entry.color != Tree::kBlack) {
      problem = At("colour neither red nor black", at);
      return;
    }
    if (entry.color == Tree::kRed) {
      for (const uint32_t child : {entry.left, entry.right}) {
        if (child != Tree::kNone && child < entries && tree.Entry(child).color == Tree::kRed) {
          problem = At("red entry with a red child", at);
          return;
        }
      }
    }
    const int below = blacks + (entry.color == Tree::kBlack ? 1 : 0);
    walk(entry.left, at, below);
    inOrder.push_back(at);
    walk(entry.right, at, below);
  };
  if (root != Tree::kNone) {
    if (root >= entries) return "root beyond the entry array";
    if (tree.Entry(root).color != Tree::kBlack) return "root is not black";
  }
  walk(root, Tree::kNone, 0);
  if (!problem.empty()) return problem;
  if (inOrder.size() != tree.Count()) return "reachable entries differ from count";
  for (size_t i = 1; i < inOrder.size(); ++i) {
    if (!less(tree.Entry(inOrder[i - 1]), tree.Entry(inOrder[i]))) {
      return At("in-order keys not ascending", i);
    }
  }
  uint32_t free = 0;
  for (uint32_t at = tree.FreeHead(); at != Tree::kNone; at = tree.Entry(at).nextFree) {
    if (at >= entries) return At("free list leaves the entry array", at);
    if (seen[at]++ != 0) return At("free entry also in the tree or listed twice", at);
    const Node& entry = tree.Entry(at);
    if (entry.left != Tree::kNone || entry.right != Tree::kNone || entry.parent != Tree::kNone) {
      return At("free entry keeps links", at);
    }
    ++free;
  }
  if (tree.Count() + free != entries) return "entries neither in the tree nor free";
  return {};
}

template <typename Tree>
uint32_t TreeHeight(const Tree& tree) {
  std::function<uint32_t(uint32_t)> height = [&](uint32_t at) -> uint32_t {
    if (at == Tree::kNone) return 0;
    return 1 + std::max(height(tree.Entry(at).left), height(tree.Entry(at).right));
  };
  return height(tree.Root());
}

// The largest height a red-black tree of n entries may have.
inline double MaxTreeHeight(uint32_t n) {
  return 2 * std::log2(n + 1.0);
}

template <typename Map>
std::string CheckHashMap(const Map& map) {
  namespace Tables = Korvane::Collections::HashMapTables;
  if (!map.IsCreated()) return map.EntryCount() == 0 ? "" : "entries without buckets";
  const uint32_t buckets = map.BucketCount();
  if (map.SizeIndex() >= Tables::kSizes.size() || Tables::kSizes[map.SizeIndex()] != buckets) {
    return "bucket count is not the size of the size index";
  }
  if (map.BitmapSize() != (buckets + 7) / 8) return "bitmap size wrong";
  std::set<uint64_t> hashes;
  uint32_t used = 0;
  uint32_t arrays = 0;
  uint32_t big = 0;
  for (uint32_t b = 0; b < buckets; ++b) {
    const auto& bucket = map.BucketAt(b);
    if (bucket.slots == nullptr) {
      if (bucket.mask != 0 || map.IsBig(b)) return At("bucket without slots has mask or bit", b);
      continue;
    }
    ++arrays;
    if (map.IsBig(b)) ++big;
    const uint32_t slots = map.SlotsOf(b);
    if ((bucket.mask >> slots) != 0) return At("mask names slots the bucket lacks", b);
    for (uint32_t s = 0; s < slots; ++s) {
      const bool inUse = (bucket.mask & (1u << s)) != 0;
      const auto& slot = bucket.slots[s];
      if (!inUse) {
        if (slot.value != nullptr) return At("free slot holds a value in bucket", b);
        continue;
      }
      ++used;
      if (slot.value == nullptr) return At("used slot without value in bucket", b);
      if (slot.key % buckets != b) return At("entry in the wrong bucket", b);
      if (!hashes.insert(slot.key).second) return At("hash present twice, bucket", b);
    }
  }
  if (used != map.EntryCount()) return "entryCount differs from used slots";
  if (arrays != map.SlotArrays()) return "slotArrays differs from buckets with slots";
  const uint32_t expectedMemory =
      Map::kBucketBytes * buckets + map.BitmapSize() + Map::kSlotArrayBytes * (arrays + big);
  if (map.MemoryUsage() != expectedMemory) {
    return "memoryUsage " + std::to_string(map.MemoryUsage()) + " instead of " +
           std::to_string(expectedMemory);
  }
  return {};
}

// Every (hash, value) entry of a map.
template <typename Map>
std::set<std::pair<uint64_t, uint32_t>> MapEntries(const Map& map) {
  std::set<std::pair<uint64_t, uint32_t>> entries;
  if (!map.IsCreated()) return entries;
  for (uint32_t b = 0; b < map.BucketCount(); ++b) {
    const auto& bucket = map.BucketAt(b);
    for (uint32_t s = 0; s < 8; ++s) {
      if ((bucket.mask & (1u << s)) != 0)
        entries.insert({bucket.slots[s].key, *bucket.slots[s].value});
    }
  }
  return entries;
}

// `records`: the node indices of the store's records, in any order.
inline std::string CheckStrategy(const Base::RecordSearch* search, const StorageNode* nodes,
                                 const std::vector<uint32_t>& records) {
  const std::set<uint32_t> expected(records.begin(), records.end());
  if (const auto* binary = dynamic_cast<const Base::BinarySearch*>(search)) {
    if (binary->Count() != records.size()) return "sorted index count differs";
    std::set<uint32_t> listed;
    for (uint32_t p = 0; p < binary->Count(); ++p) {
      listed.insert(binary->Sorted()[p]);
      if (p > 0 && !(nodes[binary->Sorted()[p - 1]].key < nodes[binary->Sorted()[p]].key)) {
        return At("sorted index not strictly ascending", p);
      }
    }
    return listed == expected ? "" : "sorted index does not list the records";
  }
  if (const auto* index = dynamic_cast<const Base::IndexSearch*>(search)) {
    std::set<uint32_t> listed;
    for (uint32_t k = 0; index->Table() != nullptr && k < index->Size(); ++k) {
      const uint32_t node = index->Table()[k];
      if (node == kNoNode) continue;
      if (static_cast<uint32_t>(nodes[node].key) != k) return At("table entry of another key", k);
      if (!listed.insert(node).second) return At("node listed twice in the table", node);
    }
    return listed == expected ? "" : "table does not list the records";
  }
  if (const auto* linear = dynamic_cast<const Base::LinearSearch*>(search)) {
    if (linear->Count() != records.size()) return "list count differs";
    const std::set<uint32_t> listed(linear->Items(), linear->Items() + linear->Count());
    return listed == expected ? "" : "list does not hold the records";
  }
  if (const auto* rbt = dynamic_cast<const Base::RBTSearch*>(search)) {
    const auto& tree = rbt->Index();
    const std::string problem = CheckTree(
        tree, [&](const auto& a, const auto& b) { return nodes[a.key].key < nodes[b.key].key; });
    if (!problem.empty()) return problem;
    std::set<uint32_t> listed;
    for (uint32_t i = 0; i < tree.EntryCount(); ++i) {
      const auto& entry = tree.Entry(i);
      if (i == tree.Root() || entry.parent != kNoNode) listed.insert(entry.key);
    }
    return listed == expected ? "" : "tree does not hold the records";
  }
  if (const auto* hashed = dynamic_cast<const Base::HashMapSearch*>(search)) {
    const std::string problem = CheckHashMap(hashed->Index());
    if (!problem.empty()) return problem;
    std::set<std::pair<uint64_t, uint32_t>> wanted;
    for (const uint32_t node : records) {
      wanted.insert({Base::HashMapSearch::KeyHash(nodes[node].key), node});
    }
    return MapEntries(hashed->Index()) == wanted ? "" : "map does not hold the records' hashes";
  }
  return "unknown strategy";
}

// `store`: an open store; a store without arrays yet has nothing to check.
inline std::string CheckStoreStrategy(const RecordStore& store) {
  if (store.Capacity() == 0) return {};
  return CheckStrategy(Peer::Search(store), &Peer::Node(store, 0), Peer::RecordNodes(store));
}

}  // namespace StrategyChecks
