// NodeIndex: the array of node indices that the record store's array-backed
// search strategies (BinarySearch, LinearSearch, IndexSearch) keep.
//
// The first Count() of Capacity() entries are in use. An entry in use is a
// node index or kNoNode (a position marked as deleted, or a key that names
// no record in IndexSearch's table). What the order of the entries means is
// the strategy's business; this class only stores, moves and frees them.
//
// Ownership: the entries are owned, from the module heap; only Grow and
// AllocateFilled allocate. Failed allocations are logged and answered false.
//
// Thread safety: none; the owning strategy's callers serialise every call.
#pragma once

#include <cstdint>

#include "store/storage_node.h"

namespace Korvane::Collections::DB::Base {

class NodeIndex {
 public:
  NodeIndex() = default;
  ~NodeIndex();
  NodeIndex(const NodeIndex&) = delete;
  NodeIndex& operator=(const NodeIndex&) = delete;

  const uint32_t* Entries() const { return entries; }
  uint32_t Entry(uint32_t position) const { return entries[position]; }
  uint32_t Count() const { return count; }
  uint32_t Capacity() const { return capacity; }

  // Makes room for `newCapacity` entries, keeping those in use; never
  // shrinks. False (logged) when the allocation fails, leaving the index as
  // it was.
  bool Grow(uint32_t newCapacity);
  // Replaces the entries by `n` entries in use, every one kNoNode.
  bool AllocateFilled(uint32_t n);
  // Frees the entries; Count and Capacity become 0.
  void Release();
  // Forgets the entries in use, keeping memory.
  void Clear() { count = 0; }
  // Sets every entry in use to kNoNode.
  void FillEmpty();

  // Marks the entry at `position` (below Count()) as kNoNode; false (logged)
  // beyond.
  bool MarkDeleted(uint32_t position);
  // Squeezes out the kNoNode entries, keeping the order of the others, and
  // answers how many are left.
  uint32_t Compact();

  // Puts `node` at `position` (at most Count()), shifting the entries from
  // there one place up. A full index refuses (logged): the store grows the
  // index before it hands out a node beyond it, so refusing keeps a broken
  // caller from writing past the array.
  bool InsertAt(uint32_t position, uint32_t node);
  // Takes out the entry at `position` (below Count()), shifting the entries
  // after it one place down.
  void RemoveAt(uint32_t position);
  // Moves the entry at `from` to `to` (both below Count()), shifting the
  // entries between them by one place.
  void MoveEntry(uint32_t from, uint32_t to);
  // Writes `node` at `position` (below Count()).
  void Set(uint32_t position, uint32_t node) { entries[position] = node; }

 private:
  uint32_t* entries = nullptr;
  uint32_t count = 0;
  uint32_t capacity = 0;
};

}  // namespace Korvane::Collections::DB::Base
