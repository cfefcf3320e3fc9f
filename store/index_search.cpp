#include "store/index_search.h"

#include "korvane/log.h"

namespace Korvane::Collections::DB::Base {

IndexSearch::~IndexSearch() = default;

uint32_t IndexSearch::GetLocation(const Types::UInt128* key, const StorageNode* /*nodes*/) {
  const uint32_t index = *key;
  if (index >= size) {
    lastPosition = kNoNode;
    return kNoNode;
  }
  lastPosition = index;
  return HasTable() ? table.Entry(index) : kNoNode;
}

uint32_t IndexSearch::GetLocationOfIndex(const Types::UInt128* key, const StorageNode* nodes) {
  if (GetLocation(key, nodes) == kNoNode) {
    KLOG_ERROR("index search: no position for a missing key");
    return kNoNode;
  }
  return lastPosition;
}

bool IndexSearch::Delete(const Types::UInt128* key, const StorageNode* /*nodes*/, uint32_t& node,
                         bool& missing) {
  const uint32_t index = *key;
  if (index >= size) {
    missing = true;
    KLOG_ERROR("index search: delete of a key beyond the table", index);
    return false;
  }
  if (!HasTable() || table.Entry(index) == kNoNode) {
    missing = true;
    KLOG_ERROR("index search: delete of an absent key", index);
    return false;
  }
  node = table.Entry(index);
  table.Set(index, kNoNode);
  missing = false;
  return true;
}

bool IndexSearch::Compact() {
  // Positions are keys: a marked position stays where it is, empty.
  return true;
}

bool IndexSearch::MarkKeyAsDeleted(uint32_t position) {
  if (position >= size) {
    KLOG_ERROR("index search: position to mark beyond the table", position);
    return false;
  }
  // Before the table exists every admissible key is absent already.
  return !HasTable() || table.MarkDeleted(position);
}

bool IndexSearch::AllocateTable() {
  if (table.AllocateFilled(size)) return true;
  KLOG_ERROR("index search: table allocation failed", size);
  return false;
}

bool IndexSearch::Grow(uint32_t /*newCapacity*/, uint32_t /*maxRecords*/) {
  // The table is sized for every admissible key at once; only its first
  // allocation is deferred until the store first grows.
  return HasTable() || AllocateTable();
}

void IndexSearch::Release() {
  table.Release();
  lastPosition = kNoNode;
  size = 0;
}

void IndexSearch::Reset() {
  table.FillEmpty();
}

bool IndexSearch::Init(uint32_t initialCapacity, uint32_t maxRecords, uint64_t data) {
  Release();
  userData = data;
  size = maxRecords;
  lastPosition = 0;
  return initialCapacity == 0 || AllocateTable();
}

bool IndexSearch::InsertNewElement(uint32_t node) {
  if (lastPosition == kNoNode) {
    KLOG_ERROR("index search: insertion of a key beyond the table");
    return false;
  }
  if (!HasTable()) {
    KLOG_ERROR("index search: insertion before the table exists");
    return false;
  }
  table.Set(lastPosition, node);
  return true;
}

bool IndexSearch::OverwriteOldElement(uint32_t node, const StorageNode* nodes) {
  const uint32_t target = lastPosition;
  if (!InsertNewElement(node)) return false;
  // The victim's old index must stop naming it, or the old key would still
  // find the node that now holds the new key.
  const uint32_t oldIndex = nodes[node].key;
  if (oldIndex < size && oldIndex != target && table.Entry(oldIndex) == node) {
    table.Set(oldIndex, kNoNode);
  }
  return true;
}

uint32_t IndexSearch::GetMemoryUsage() const {
  return static_cast<uint32_t>(sizeof(*this)) + size * 4;
}

}  // namespace Korvane::Collections::DB::Base
