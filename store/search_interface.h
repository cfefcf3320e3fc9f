// The search strategy interface of the record store.
//
// A record store never searches its node array itself: every key lookup and
// every change of its key index goes through one strategy object derived from
// `ISearchInterface<Key, Node>`, chosen when the store opens (binary search in
// a sorted index, a direct-address table, a linear list, a red-black tree, a
// hash map). A strategy keeps node indices (kNoNode = none), never keys: when
// it compares keys it reads the `key` field of the nodes in the node array
// that the store passes in.
//
// The contract the store relies on:
//   - `GetLocation(key, nodes)` answers the node holding an equal key, or
//     kNoNode; either way it remembers where the search ended (the place of
//     the key, or where a missing key belongs). Only the next
//     `InsertNewElement` or `OverwriteOldElement` consumes that memory, and
//     the store calls nothing else on the strategy in between.
//   - `InsertNewElement(i)` follows a `GetLocation` that answered kNoNode for
//     the key node i is about to receive, and adds i at the remembered place.
//     The node's key may or may not be written yet: a strategy must not read
//     it. Room is guaranteed: the store calls `Grow` with its own new
//     capacity before it hands out a node beyond the strategy's capacity.
//   - `OverwriteOldElement(i, nodes)` follows a `GetLocation` that answered
//     kNoNode for a new key, while node i still holds its old key (the store
//     is full and i is the evicted record): the strategy moves i from the old
//     key's place to the place remembered for the new key. The store writes
//     the new key into the node afterwards. False leaves the index unchanged.
//   - `Reset` forgets every entry but keeps memory; `Release` frees the index
//     memory; both leave the object usable by a later `Init`.
//   - `MarkKeyAsDeleted` then `Compact` is a two-step removal: mark positions,
//     compact once; no lookup runs between them.
//   - `Init(initialCapacity, maxRecords, userData)` prepares an empty index
//     when the store opens; `userData` is kept in the field of that name and
//     interpreted by no strategy.
//   - `GetMemoryUsage` answers the bytes held by the object and its index.
// Failures are logged by the strategy (errors for failed allocations) and
// answered false or kNoNode; nothing throws.
//
// Ownership: the store creates the strategy (`CreateSearchInterface`), owns
// it, calls `Release` and then destroys it through the virtual destructor.
// Index memory comes from the module heap (`new (std::nothrow)`).
//
// Thread safety: none of its own. Every call happens under the store's mutex
// (or during `Open`), so a strategy does no locking unless it says so.
//
// The order of the virtual operations below is part of the interface (the
// table of virtual operations lists them in this order, the destructor last).
#pragma once

#include <cstdint>

#include "store/storage_node.h"
#include "store/uint128.h"

namespace Korvane::Collections::DB::Base {

template <typename Key, typename Node>
class ISearchInterface {
 public:
  ISearchInterface() = default;
  ISearchInterface(const ISearchInterface&) = delete;
  ISearchInterface& operator=(const ISearchInterface&) = delete;

  // 1. The node holding `*key`, or kNoNode; remembers where the search ended.
  virtual uint32_t GetLocation(const Key* key, const Node* nodes) = 0;
  // 2. The key's position inside the strategy's own index, or kNoNode.
  virtual uint32_t GetLocationOfIndex(const Key* key, const Node* nodes) = 0;
  // 3. Removes the key's entry: true and `node` set when it was there; false
  // with `missing` set when it was not.
  virtual bool Delete(const Key* key, const Node* nodes, uint32_t& node, bool& missing) = 0;
  // 4. Squeezes out the positions marked by MarkKeyAsDeleted.
  virtual bool Compact() = 0;
  // 5. Marks a position of the strategy's index as deleted.
  virtual bool MarkKeyAsDeleted(uint32_t position) = 0;
  // 6. Makes room for `newCapacity` records (the store's new capacity).
  virtual bool Grow(uint32_t newCapacity, uint32_t maxRecords) = 0;
  // 7. Frees the index memory; the object stays usable by Init.
  virtual void Release() = 0;
  // 8. Forgets every entry, keeping memory.
  virtual void Reset() = 0;
  // 9. Prepares an empty index; keeps userData.
  virtual bool Init(uint32_t initialCapacity, uint32_t maxRecords, uint64_t userData) = 0;
  // 10. Adds node `node` where the last (missing) GetLocation ended.
  virtual bool InsertNewElement(uint32_t node) = 0;
  // 11. Moves node `node`, still holding its old key, to where the last
  // (missing) GetLocation for the new key ended.
  virtual bool OverwriteOldElement(uint32_t node, const Node* nodes) = 0;
  // 12. Bytes held by the object and its index.
  virtual uint32_t GetMemoryUsage() const = 0;
  // 13.
  virtual ~ISearchInterface() = default;

  uint64_t userData = 0;
};

// The strategy interface of the record store's keys and nodes.
using RecordSearch = ISearchInterface<Types::UInt128, StorageNode>;

}  // namespace Korvane::Collections::DB::Base
