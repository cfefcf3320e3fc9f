/*
 * Keeps a growable array of node numbers, with count bounding the entries in use and capacity the
 * room allocated. Insertion, removal and moves shift entries in place and never allocate, so room
 * must be made beforehand.
 */
#include "store/node_index.h"

#include <algorithm>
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

NodeIndex::~NodeIndex() {
  delete[] entries;
}

bool NodeIndex::Grow(uint32_t newCapacity) {
  if (newCapacity <= capacity) return true;
  auto* grown = new (std::nothrow) uint32_t[newCapacity];
  if (grown == nullptr) {
    KLOG_ERROR("node index: growth failed", newCapacity);
    return false;
  }
  // An index that never grew has a null array, which memcpy must not be given even for zero bytes.
  if (count > 0) std::memcpy(grown, entries, count * sizeof(uint32_t));
  delete[] entries;
  entries = grown;
  capacity = newCapacity;
  return true;
}

bool NodeIndex::AllocateFilled(uint32_t n) {
  // Releasing first leaves Grow nothing to copy, but a failed allocation then leaves the index
  // empty.
  Release();
  if (!Grow(n)) return false;
  // FillEmpty covers only count entries, so count is set first.
  count = n;
  FillEmpty();
  return true;
}

void NodeIndex::Release() {
  delete[] entries;
  entries = nullptr;
  capacity = 0;
  count = 0;
}

void NodeIndex::FillEmpty() {
  if (entries != nullptr) std::fill_n(entries, count, kNoNode);
}

bool NodeIndex::MarkDeleted(uint32_t position) {
  if (position >= count) {
    KLOG_ERROR("node index: position to mark beyond count", position);
    return false;
  }
  entries[position] = kNoNode;
  return true;
}

uint32_t NodeIndex::Compact() {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // kept never passes i, so no unread entry is overwritten: 4, kNoNode, 7 becomes 4, 7.
    if (entries[i] != kNoNode) entries[kept++] = entries[i];
  }
  count = kept;
  return kept;
}

bool NodeIndex::InsertAt(uint32_t position, uint32_t node) {
  if (count >= capacity) {
    KLOG_ERROR("node index: insertion into a full index", count);
    return false;
  }
  MoveEntries(entries, position + 1, position, count - position);
  entries[position] = node;
  ++count;
  return true;
}

void NodeIndex::RemoveAt(uint32_t position) {
  MoveEntries(entries, position, position + 1, count - position - 1);
  --count;
}

void NodeIndex::MoveEntry(uint32_t from, uint32_t to) {
  // Saved because the shift overwrites it: moving position 0 to 2 in 5, 6, 7 gives 6, 7, 7, then
  // 6, 7, 5.
  const uint32_t node = entries[from];
  if (from < to) {
    MoveEntries(entries, from, from + 1, to - from);
  } else {
    MoveEntries(entries, to + 1, to, from - to);
  }
  entries[to] = node;
}

}  // namespace Korvane::Collections::DB::Base
