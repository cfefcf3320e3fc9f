/*
 * Finds a record by walking the index and comparing each entry's key in the caller's node array,
 * so a lookup takes time proportional to the entry count. Deletion reuses that scan and removes
 * the position it leaves behind, while insertion appends and needs no earlier lookup. Marked
 * entries must be compacted away before the next scan, which uses entries as node numbers without
 * testing for kNoNode.
 */
#include "store/linear_search.h"

#include "korvane/log.h"

namespace Korvane::Collections::DB::Base {

LinearSearch::~LinearSearch() = default;

uint32_t LinearSearch::GetLocation(const Types::UInt128* key, const StorageNode* nodes) {
  const Types::UInt128 wanted = *key;
  for (uint32_t i = 0; i < items.Count(); ++i) {
    if (nodes[items.Entry(i)].key == wanted) {
      lastPosition = i;
      return items.Entry(i);
    }
  }
  // Position 0 can also be a hit, so only the returned node tells a miss from a find.
  lastPosition = 0;
  return kNoNode;
}

uint32_t LinearSearch::GetLocationOfIndex(const Types::UInt128* key, const StorageNode* nodes) {
  if (GetLocation(key, nodes) == kNoNode) {
    KLOG_ERROR("linear search: no position for a missing key");
    return kNoNode;
  }
  return lastPosition;
}

bool LinearSearch::Delete(const Types::UInt128* key, const StorageNode* nodes, uint32_t& node,
                          bool& missing) {
  missing = false;
  node = GetLocation(key, nodes);
  if (node == kNoNode) {
    missing = true;
    KLOG_ERROR("linear search: delete of an absent key");
    return false;
  }
  items.RemoveAt(lastPosition);
  return true;
}

bool LinearSearch::Compact() {
  // The position becomes the number of entries kept, one past the last: 2 when one of three was
  // marked.
  lastPosition = items.Compact();
  return true;
}

bool LinearSearch::MarkKeyAsDeleted(uint32_t position) {
  return items.MarkDeleted(position);
}

bool LinearSearch::Grow(uint32_t newCapacity, uint32_t /*maxRecords*/) {
  // Never shrinks: the entries in use must fit in the new array.
  return items.Grow(newCapacity);
}

void LinearSearch::Release() {
  items.Release();
}

void LinearSearch::Reset() {
  items.Clear();
}

bool LinearSearch::Init(uint32_t initialCapacity, uint32_t /*maxRecords*/, uint64_t data) {
  Release();
  userData = data;
  lastPosition = 0;
  // A capacity of 0 succeeds without allocating, since Release left the capacity at 0.
  return items.Grow(initialCapacity);
}

bool LinearSearch::InsertNewElement(uint32_t node) {
  return items.InsertAt(items.Count(), node);
}

bool LinearSearch::OverwriteOldElement(uint32_t /*node*/, const StorageNode* /*nodes*/) {
  // The node keeps its place; the next scan compares against its new key.
  return true;
}

uint32_t LinearSearch::GetMemoryUsage() const {
  return static_cast<uint32_t>(sizeof(*this)) + items.Capacity() * 4;
}

}  // namespace Korvane::Collections::DB::Base
