#include "store/rbt_search.h"

#include "korvane/growth.h"
#include "korvane/log.h"

namespace Korvane::Collections::DB::Base {

namespace {

using Entry = RBTSearch::Tree::Node;

// The tree's order: -1 when the node key of `entry` sorts after `wanted`.
int Order(const Types::UInt128& wanted, const Types::UInt128& entryKey) {
  if (entryKey > wanted) return -1;
  if (entryKey < wanted) return 1;
  return 0;
}

// Item: a UInt128; context: the store's node array.
int CompareByKey(const void* item, const Entry& entry, const void* context) {
  const auto* nodes = static_cast<const StorageNode*>(context);
  return Order(*static_cast<const Types::UInt128*>(item), nodes[entry.key].key);
}

// Item: a store node index; context: the store's node array.
int CompareByNode(const void* item, const Entry& entry, const void* context) {
  const auto* nodes = static_cast<const StorageNode*>(context);
  return Order(nodes[*static_cast<const uint32_t*>(item)].key, nodes[entry.key].key);
}

}  // namespace

uint32_t RBTSearch::GetLocation(const Types::UInt128* key, const StorageNode* nodes) {
  lastKey = *key;
  // The store's mutex is held: the root tells an empty tree without taking
  // the tree's own mutex on every lookup.
  if (tree.Root() == Tree::kNone) {
    lastParent = kNoNode;
    lastFound = kNoNode;
    return kNoNode;
  }
  const Types::UInt128 wanted = *key;
  const Tree::SearchResult result =
      tree.Search([&](const Entry& entry) { return Order(wanted, nodes[entry.key].key); });
  lastParent = result.parent;
  lastSide = result.side;
  lastFound = result.found;
  return result.found == kNoNode ? kNoNode : tree.Entry(result.found).key;
}

uint32_t RBTSearch::GetLocationOfIndex(const Types::UInt128* key, const StorageNode* nodes) {
  if (GetLocation(key, nodes) == kNoNode) {
    KLOG_ERROR("tree search: no position for a missing key");
    return kNoNode;
  }
  return lastFound;
}

bool RBTSearch::Delete(const Types::UInt128* key, const StorageNode* nodes, uint32_t& node,
                       bool& missing) {
  missing = false;
  const Types::UInt128 copy = *key;
  node = GetLocation(&copy, nodes);
  if (node == kNoNode) {
    missing = true;
    KLOG_ERROR("tree search: delete of an absent key");
    return false;
  }
  return tree.Erase(&copy, CompareByKey, nodes);
}

bool RBTSearch::Compact() {
  return true;
}

bool RBTSearch::MarkKeyAsDeleted(uint32_t position) {
  return tree.EraseIterator(position);
}

bool RBTSearch::Grow(uint32_t /*newCapacity*/, uint32_t /*maxRecords*/) {
  // The tree's entry array grows by itself on insertion.
  return true;
}

void RBTSearch::Release() {
  tree.FreeStorage();
  userData = 0;
  lastParent = kNoNode;
}

void RBTSearch::Reset() {
  tree.Clear();
  userData = 0;
  lastParent = kNoNode;
}

bool RBTSearch::Init(uint32_t initialCapacity, uint32_t maxRecords, uint64_t data) {
  const uint32_t growth = (maxRecords - initialCapacity) / 5 + 1;
  if (!tree.Create(initialCapacity, maxRecords, growth, false, GrowType::kFixedStep)) {
    KLOG_ERROR("tree search: tree creation failed", initialCapacity, maxRecords);
    return false;
  }
  userData = data;
  lastParent = kNoNode;
  return true;
}

bool RBTSearch::InsertNewElement(uint32_t node) {
  return tree.InsertAtLocation(node, nodeValue, lastParent, lastSide);
}

bool RBTSearch::OverwriteOldElement(uint32_t node, const StorageNode* nodes) {
  if (node == kNoNode) {
    KLOG_ERROR("tree search: overwrite without a victim");
    return false;
  }
  // The victim leaves its old key's place; the tree changed, so the place of
  // the new key is searched again before the victim is linked there. The
  // erased entry is the one the insertion reuses.
  tree.Erase(&node, CompareByNode, nodes);
  const Types::UInt128 newKey = lastKey;
  GetLocation(&newKey, nodes);
  return tree.InsertAtLocation(node, nodeValue, lastParent, lastSide);
}

uint32_t RBTSearch::GetMemoryUsage() const {
  return static_cast<uint32_t>(sizeof(*this) + sizeof(Tree::Node) * tree.EntryCapacity());
}

}  // namespace Korvane::Collections::DB::Base
