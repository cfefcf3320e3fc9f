// One node of a record store's node array.
//
// The store owns one contiguous array of nodes; node i pairs with value slot
// i of the store's value block. A node is in exactly one of two lists, both
// threaded through its 32-bit indices (`kNoNode` ends a list):
//   - the record list, oldest to newest through `next`, back through `prev`;
//   - the free list through `next` (`prev` is kNoNode while a node is free).
// `valueOffset` is the byte offset of the node's value slot (valueSize x the
// node's index) once the slot has been constructed, kNoNode before. `key` is
// zero in a node that never held a record.
//
// Search strategies keep node indices only and read keys from this array.
//
// Thread safety: plain data, guarded by the owning store.
#pragma once

#include <cstdint>

#include "store/uint128.h"

namespace Korvane::Collections::DB {

// A 32-bit index that names no node (or no position).
inline constexpr uint32_t kNoNode = 0xFFFFFFFFu;

template <typename Key>
struct __internal__UIntLargeUIntStorageNode__ {
  uint32_t next = kNoNode;
  uint32_t prev = kNoNode;
  uint32_t valueOffset = kNoNode;
  Key key{};
};

using StorageNode = __internal__UIntLargeUIntStorageNode__<Types::UInt128>;

}  // namespace Korvane::Collections::DB
