#include "store/binary_search.h"

#include <cstring>
#include <new>

#include "korvane/log.h"

namespace Korvane::Collections::DB::Base {

namespace {

// Moves `n` entries starting at `from` to start at `to` (ranges may overlap).
void MoveEntries(uint32_t* entries, uint32_t to, uint32_t from, uint32_t n) {
  if (n > 0) std::memmove(entries + to, entries + from, n * sizeof(uint32_t));
}

}  // namespace

BinarySearch::~BinarySearch() {
  delete[] sorted;
}

uint32_t BinarySearch::GetLocation(const Types::UInt128* key, const StorageNode* nodes) {
  if (count == 0) {
    lastPosition = 0;
    return kNoNode;
  }
  int32_t lo = 0;
  int32_t hi = static_cast<int32_t>(count - 1);
  while (lo <= hi && hi >= 0) {
    const uint32_t mid = (static_cast<uint32_t>(lo) + static_cast<uint32_t>(hi)) >> 1;
    const Types::UInt128& found = nodes[sorted[mid]].key;
    if (found == *key) {
      lastPosition = mid;
      return sorted[mid];
    }
    if (found > *key) {
      hi = static_cast<int32_t>(mid) - 1;
    } else {
      lo = static_cast<int32_t>(mid) + 1;
    }
  }
  lastPosition = static_cast<uint32_t>(lo);
  return kNoNode;
}

uint32_t BinarySearch::GetLocationOfIndex(const Types::UInt128* key, const StorageNode* nodes) {
  const Types::UInt128 copy = *key;
  if (GetLocation(&copy, nodes) == kNoNode) {
    KLOG_ERROR("binary search: no position for a missing key");
    return kNoNode;
  }
  return lastPosition;
}

bool BinarySearch::Delete(const Types::UInt128* key, const StorageNode* nodes, uint32_t& node,
                          bool& missing) {
  missing = false;
  const Types::UInt128 copy = *key;
  node = GetLocation(&copy, nodes);
  if (node == kNoNode) {
    missing = true;
    return false;
  }
  MoveEntries(sorted, lastPosition, lastPosition + 1, count - lastPosition - 1);
  --count;
  return true;
}

bool BinarySearch::Compact() {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (sorted[i] != kNoNode) sorted[kept++] = sorted[i];
  }
  count = kept;
  lastPosition = kept;
  return true;
}

bool BinarySearch::MarkKeyAsDeleted(uint32_t position) {
  if (position >= count) {
    KLOG_ERROR("binary search: position to mark beyond count", position);
    return false;
  }
  sorted[position] = kNoNode;
  return true;
}

bool BinarySearch::Grow(uint32_t newCapacity, uint32_t /*maxRecords*/) {
  if (capacity >= newCapacity) return true;
  auto* grown = new (std::nothrow) uint32_t[newCapacity];
  if (grown == nullptr) {
    KLOG_ERROR("binary search: index growth failed", newCapacity);
    return false;
  }
  if (count > 0) std::memcpy(grown, sorted, count * sizeof(uint32_t));
  delete[] sorted;
  sorted = grown;
  capacity = newCapacity;
  return true;
}

void BinarySearch::Release() {
  delete[] sorted;
  sorted = nullptr;
  capacity = 0;
  count = 0;
}

void BinarySearch::Reset() {
  count = 0;
}

bool BinarySearch::Init(uint32_t initialCapacity, uint32_t /*maxRecords*/, uint64_t data) {
  userData = data;
  Release();
  lastPosition = 0;
  if (initialCapacity == 0) return true;
  sorted = new (std::nothrow) uint32_t[initialCapacity];
  if (sorted == nullptr) {
    KLOG_ERROR("binary search: index allocation failed", initialCapacity);
    return false;
  }
  capacity = initialCapacity;
  return true;
}

bool BinarySearch::InsertNewElement(uint32_t node) {
  // The store grows the index before it hands out a node beyond it; refusing
  // here keeps a broken caller from writing past the array.
  if (count >= capacity) {
    KLOG_ERROR("binary search: insertion into a full index", count);
    return false;
  }
  const uint32_t position = count == 0 ? 0 : lastPosition;
  MoveEntries(sorted, position + 1, position, count - position);
  sorted[position] = node;
  ++count;
  return true;
}

bool BinarySearch::OverwriteOldElement(uint32_t node, const StorageNode* nodes) {
  const uint32_t target = lastPosition;
  if (target < count && sorted[target] == node) return true;
  const Types::UInt128 oldKey = nodes[node].key;
  GetLocation(&oldKey, nodes);
  const uint32_t current = lastPosition;
  if (current < target) {
    // Taking the node out from below the target shifts the target down.
    MoveEntries(sorted, current, current + 1, target - 1 - current);
    sorted[target - 1] = node;
  } else {
    MoveEntries(sorted, target + 1, target, current - target);
    sorted[target] = node;
  }
  return true;
}

uint32_t BinarySearch::GetMemoryUsage() const {
  return static_cast<uint32_t>(sizeof(*this)) + capacity * 4;
}

}  // namespace Korvane::Collections::DB::Base
