// RecordStoreTestPeer: the one way tests, fuzz targets and benchmarks reach
// a RecordStore's private state: its lists and arrays, for checking the
// store's invariants, the internal steps of Set and of loading, and the file
// format on any stream.
//
// Every call takes the store as its first argument and adds nothing to it.
// Thread safety: the calls take no lock (the format operations run under
// none, as their store callers hold it); they are meant for a store that no
// other thread uses at that moment.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "korvane/stream.h"
#include "store/binary_search.h"
#include "store/record_store.h"

namespace Korvane::Collections::DB {

class RecordStoreTestPeer {
 public:
  static uint32_t Head(const RecordStore& store) { return store.head; }
  static uint32_t Tail(const RecordStore& store) { return store.tail; }
  static uint32_t FreeHead(const RecordStore& store) { return store.freeHead; }
  static uint32_t ValueSize(const RecordStore& store) { return store.valueSize; }
  static uint8_t Busy(const RecordStore& store) { return store.busy; }
  static uint32_t Flags(const RecordStore& store) { return store.flags; }
  static const char* Path(const RecordStore& store) { return store.path; }
  static bool HasMutex(const RecordStore& store) { return store.mutex != nullptr; }
  static bool HasArrays(const RecordStore& store) {
    return store.nodes != nullptr || store.values != nullptr || store.search != nullptr;
  }
  static const StorageNode& Node(const RecordStore& store, uint32_t i) { return store.nodes[i]; }
  static Base::RecordSearch* Search(const RecordStore& store) { return store.search; }

  // The internal steps of Set and of loading (the caller holds no lock).
  static bool Grow(RecordStore& store, uint32_t target, bool clampToMax) {
    return store.Grow(target, clampToMax);
  }
  static bool InsertNewElement(RecordStore& store, bool notifySearch) {
    return store.InsertNewElement(notifySearch);
  }
  static void MoveToTail(RecordStore& store, uint32_t node) { store.MoveToTail(node); }

  // The file format on any stream.
  static bool WriteStore(RecordStore& store, OS::Stream& stream) {
    return store.WriteStore(stream);
  }
  static bool ReadStore(RecordStore& store, OS::Stream& stream, uint64_t streamSize) {
    return store.ReadStore(stream, streamSize);
  }
  static bool FitsFileOffset(uint64_t position) { return RecordStore::FitsFileOffset(position); }

  // The nodes of the record list, oldest first.
  static std::vector<uint32_t> RecordNodes(const RecordStore& store) {
    return ListFrom(store, store.head);
  }

  // The keys of the record list, oldest first.
  static std::vector<Types::UInt128> KeysOldestFirst(const RecordStore& store) {
    std::vector<Types::UInt128> keys;
    for (const uint32_t i : RecordNodes(store)) keys.push_back(store.nodes[i].key);
    return keys;
  }

  // The nodes of the free list in order.
  static std::vector<uint32_t> FreeList(const RecordStore& store) {
    return ListFrom(store, store.freeHead);
  }

  // Empty when every invariant of an open store holds, else what is wrong.
  static std::string CheckInvariants(const RecordStore& store) {
    const uint32_t capacity = store.capacity;
    const uint32_t count = store.count;
    const StorageNode* nodes = store.nodes;
    constexpr uint32_t kValueSize = RecordStore::kValueSize;
    if (store.valueSize != kValueSize) return "not open";
    if (count > capacity || capacity > store.maxRecords) return "count/capacity/max out of order";
    if (capacity > 0 && (nodes == nullptr || store.values == nullptr)) return "arrays missing";
    if ((store.head == kNoNode) != (count == 0) || (store.tail == kNoNode) != (count == 0)) {
      return "head/tail do not match count";
    }
    std::vector<int> seen(capacity, 0);
    uint32_t records = 0;
    uint32_t previous = kNoNode;
    for (uint32_t i = store.head; i != kNoNode; i = nodes[i].next) {
      if (i >= capacity || seen[i]++ != 0) return "record list leaves the array or loops";
      if (nodes[i].prev != previous) return "broken prev link at " + std::to_string(i);
      if (nodes[i].valueOffset != kValueSize * i) {
        return "unconstructed slot at " + std::to_string(i);
      }
      previous = i;
      ++records;
    }
    if (records != count) return "record list length differs from count";
    if (previous != store.tail) return "tail is not the last record";
    uint32_t free = 0;
    for (uint32_t i = store.freeHead; i != kNoNode; i = nodes[i].next) {
      if (i >= capacity || seen[i] != 0) return "free list overlaps or loops";
      seen[i] = 2;
      if (nodes[i].prev != kNoNode) return "free node with prev link";
      ++free;
    }
    if (free != capacity - count) return "free list length differs from capacity - count";
    for (uint32_t i = 0; i < capacity; ++i) {
      if (nodes[i].valueOffset != kNoNode && nodes[i].valueOffset != kValueSize * i) {
        return "slot offset does not match node";
      }
    }
    return CheckSortedIndex(store, seen);
  }

 private:
  // The nodes linked through `next` from `first`; a list that loops stops
  // one node past the capacity, so that a check sees it is too long.
  static std::vector<uint32_t> ListFrom(const RecordStore& store, uint32_t first) {
    std::vector<uint32_t> list;
    for (uint32_t i = first; i != kNoNode && list.size() <= store.capacity;
         i = store.nodes[i].next) {
      list.push_back(i);
    }
    return list;
  }

  // `inRecordList[i]` is 1 for the nodes of the record list.
  static std::string CheckSortedIndex(const RecordStore& store,
                                      const std::vector<int>& inRecordList) {
    const auto* binary = dynamic_cast<const Base::BinarySearch*>(store.search);
    if (binary == nullptr) return {};
    const uint32_t count = store.count;
    if (binary->Count() != count) return "index count differs from count";
    if (binary->Capacity() < count) return "index smaller than count";
    std::vector<int> listed(store.capacity, 0);
    for (uint32_t p = 0; p < count; ++p) {
      const uint32_t node = binary->Sorted()[p];
      if (node >= store.capacity || listed[node]++ != 0) return "index entry invalid or repeated";
      if (inRecordList[node] != 1) return "index lists a free node";
      if (p > 0 && !(store.nodes[binary->Sorted()[p - 1]].key < store.nodes[node].key)) {
        return "index not strictly ascending at " + std::to_string(p);
      }
    }
    return {};
  }
};

}  // namespace Korvane::Collections::DB
