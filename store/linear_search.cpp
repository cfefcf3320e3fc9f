#include "store/linear_search.h"

#include <cstring>
#include <new>

#include "korvane/log.h"

namespace Korvane::Collections::DB::Base {

LinearSearch::~LinearSearch() {
  delete[] items;
}

uint32_t LinearSearch::GetLocation(const Types::UInt128* key, const StorageNode* nodes) {
  const Types::UInt128 wanted = *key;
  for (uint32_t i = 0; i < count; ++i) {
    if (nodes[items[i]].key == wanted) {
      lastPosition = i;
      return items[i];
    }
  }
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
  const uint32_t after = count - lastPosition - 1;
  if (after > 0) {
    std::memmove(items + lastPosition, items + lastPosition + 1, after * sizeof(uint32_t));
  }
  --count;
  return true;
}

bool LinearSearch::Compact() {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (items[i] != kNoNode) items[kept++] = items[i];
  }
  count = kept;
  lastPosition = kept;
  return true;
}

bool LinearSearch::MarkKeyAsDeleted(uint32_t position) {
  if (position >= count) {
    KLOG_ERROR("linear search: position to mark beyond count", position);
    return false;
  }
  items[position] = kNoNode;
  return true;
}

bool LinearSearch::Grow(uint32_t newCapacity, uint32_t /*maxRecords*/) {
  // Never shrinks: the entries in use must fit in the new array.
  if (newCapacity <= capacity) return true;
  auto* grown = new (std::nothrow) uint32_t[newCapacity];
  if (grown == nullptr) {
    KLOG_ERROR("linear search: list growth failed", newCapacity);
    return false;
  }
  if (count > 0) std::memcpy(grown, items, count * sizeof(uint32_t));
  delete[] items;
  items = grown;
  capacity = newCapacity;
  return true;
}

void LinearSearch::Release() {
  delete[] items;
  items = nullptr;
  capacity = 0;
  count = 0;
}

void LinearSearch::Reset() {
  count = 0;
}

bool LinearSearch::Init(uint32_t initialCapacity, uint32_t /*maxRecords*/, uint64_t data) {
  Release();
  userData = data;
  lastPosition = 0;
  if (initialCapacity == 0) return true;
  items = new (std::nothrow) uint32_t[initialCapacity];
  if (items == nullptr) {
    KLOG_ERROR("linear search: list allocation failed", initialCapacity);
    return false;
  }
  capacity = initialCapacity;
  return true;
}

bool LinearSearch::InsertNewElement(uint32_t node) {
  // The store grows the list before it hands out a node beyond it; refusing
  // here keeps a broken caller from writing past the array.
  if (count >= capacity) {
    KLOG_ERROR("linear search: insertion into a full list", count);
    return false;
  }
  items[count++] = node;
  return true;
}

bool LinearSearch::OverwriteOldElement(uint32_t /*node*/, const StorageNode* /*nodes*/) {
  // The node keeps its place; the next scan compares against its new key.
  return true;
}

uint32_t LinearSearch::GetMemoryUsage() const {
  return static_cast<uint32_t>(sizeof(*this)) + capacity * 4;
}

}  // namespace Korvane::Collections::DB::Base
