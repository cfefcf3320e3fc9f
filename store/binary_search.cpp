/*
 * Keeps node indices ordered by the 128-bit keys of the nodes they point to, so the node array
 * itself never has to be sorted. Every key lookup goes through GetLocation, which bisects the
 * indices and leaves its end point in lastPosition. Delete, InsertNewElement and
 * OverwriteOldElement act on that position, so insertion and overwriting need a search for the new
 * key just before them.
 */
#include "store/binary_search.h"

#include "korvane/log.h"

namespace Korvane::Collections::DB::Base {

BinarySearch::~BinarySearch() = default;

uint32_t BinarySearch::GetLocation(const Types::UInt128* key, const StorageNode* nodes) {
  const uint32_t count = sorted.Count();
  if (count == 0) {
    lastPosition = 0;
    return kNoNode;
  }
  int32_t lo = 0;
  int32_t hi = static_cast<int32_t>(count - 1);
  while (lo <= hi && hi >= 0) {
    const uint32_t mid = (static_cast<uint32_t>(lo) + static_cast<uint32_t>(hi)) >> 1;
    const Types::UInt128& found = nodes[sorted.Entry(mid)].key;
    if (found == *key) {
      lastPosition = mid;
      return sorted.Entry(mid);
    }
    if (found > *key) {
      hi = static_cast<int32_t>(mid) - 1;
    } else {
      lo = static_cast<int32_t>(mid) + 1;
    }
  }
  // On a miss, lo is where the key would be inserted. With keys 10, 20, 30 and a search for 25, lo
  // goes from 0 to 2, hi drops to 1, and position 2 remains.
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
  sorted.RemoveAt(lastPosition);
  return true;
}

bool BinarySearch::Compact() {
  // Replaces the position of any earlier lookup, so search again before inserting.
  lastPosition = sorted.Compact();
  return true;
}

bool BinarySearch::MarkKeyAsDeleted(uint32_t position) {
  return sorted.MarkDeleted(position);
}

bool BinarySearch::Grow(uint32_t newCapacity, uint32_t /*maxRecords*/) {
  return sorted.Grow(newCapacity);
}

void BinarySearch::Release() {
  sorted.Release();
}

void BinarySearch::Reset() {
  sorted.Clear();
}

bool BinarySearch::Init(uint32_t initialCapacity, uint32_t /*maxRecords*/, uint64_t data) {
  userData = data;
  Release();
  lastPosition = 0;
  return sorted.Grow(initialCapacity);
}

bool BinarySearch::InsertNewElement(uint32_t node) {
  // Reset leaves lastPosition as it was, so an empty array must ignore it and start at 0.
  return sorted.InsertAt(sorted.Count() == 0 ? 0 : lastPosition, node);
}

bool BinarySearch::OverwriteOldElement(uint32_t node, const StorageNode* nodes) {
  const uint32_t target = lastPosition;
  if (target < sorted.Count() && sorted.Entry(target) == node) return true;
  // The node must still hold its old key here, since the search for that key finds its current
  // entry and overwrites lastPosition; hence target is saved first.
  const Types::UInt128 oldKey = nodes[node].key;
  GetLocation(&oldKey, nodes);
  const uint32_t current = lastPosition;
  // Taking the node out from below the target shifts the target down.
  sorted.MoveEntry(current, current < target ? target - 1 : target);
  return true;
}

uint32_t BinarySearch::GetMemoryUsage() const {
  return static_cast<uint32_t>(sizeof(*this)) + sorted.Capacity() * 4;
}

}  // namespace Korvane::Collections::DB::Base
