// Test helpers for the record store: a store whose internals can be checked
// against the store's invariants, and conversions between string lists and
// plain vectors.
//
// Thread safety: as RecordStore; the inspection calls take no lock and are
// meant for a store that no other thread uses at that moment.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "korvane/string.h"
#include "store/binary_search.h"
#include "store/record_store.h"

namespace Korvane::Types {
// How test failures print a key: both words in hexadecimal.
inline void PrintTo(const UInt128& key, std::ostream* out) {
  *out << std::hex << key.words[0] << ":" << key.words[1] << std::dec;
}
}  // namespace Korvane::Types

namespace StoreTesting {

using Korvane::Collections::DB::kNoNode;
using Korvane::Collections::DB::RecordStore;
using Korvane::Collections::DB::StringList;
using Korvane::Types::UInt128;
using Texts = std::vector<std::string>;

inline StringList ListOf(const Texts& texts) {
  StringList list;
  for (const std::string& text : texts) list.Add(Korvane::Utils::String(text.c_str()));
  return list;
}

inline Texts TextsOf(const StringList& list) {
  Texts texts;
  for (uint32_t i = 0; i < list.Count(); ++i) {
    Korvane::Utils::String s;
    list.Get(i, s);
    texts.emplace_back(s.IsNull() ? "<null>" : s.GetText());
  }
  return texts;
}

class InspectableStore : public RecordStore {
 public:
  using RecordStore::Grow;
  using RecordStore::InsertNewElement;
  using RecordStore::MoveToTail;

  uint32_t Head() const { return head; }
  uint32_t Tail() const { return tail; }
  uint32_t FreeHead() const { return freeHead; }
  uint32_t ValueSize() const { return valueSize; }
  uint8_t Busy() const { return busy; }
  const char* Path() const { return path; }
  bool HasMutex() const { return mutex != nullptr; }
  bool HasArrays() const { return nodes != nullptr || values != nullptr || search != nullptr; }
  const Korvane::Collections::DB::StorageNode& Node(uint32_t i) const { return nodes[i]; }
  Korvane::Collections::DB::Base::RecordSearch* Search() const { return search; }

  // The nodes of the record list, oldest first.
  std::vector<uint32_t> RecordNodes() const {
    std::vector<uint32_t> records;
    for (uint32_t i = head; i != kNoNode && records.size() <= capacity; i = nodes[i].next) {
      records.push_back(i);
    }
    return records;
  }

  // The keys of the record list, oldest first.
  std::vector<UInt128> KeysOldestFirst() const {
    std::vector<UInt128> keys;
    for (const uint32_t i : RecordNodes()) keys.push_back(nodes[i].key);
    return keys;
  }

  // The nodes of the free list in order.
  std::vector<uint32_t> FreeList() const {
    std::vector<uint32_t> free;
    for (uint32_t i = freeHead; i != kNoNode && free.size() <= capacity; i = nodes[i].next) {
      free.push_back(i);
    }
    return free;
  }

  // Empty when every invariant of an open store holds, else what is wrong.
  std::string CheckInvariants() const {
    if (valueSize != kValueSize) return "not open";
    if (count > capacity || capacity > maxRecords) return "count/capacity/max out of order";
    if (capacity > 0 && (nodes == nullptr || values == nullptr)) return "arrays missing";
    if ((head == kNoNode) != (count == 0) || (tail == kNoNode) != (count == 0)) {
      return "head/tail do not match count";
    }
    std::vector<int> seen(capacity, 0);
    uint32_t records = 0;
    uint32_t previous = kNoNode;
    for (uint32_t i = head; i != kNoNode; i = nodes[i].next) {
      if (i >= capacity || seen[i]++ != 0) return "record list leaves the array or loops";
      if (nodes[i].prev != previous) return "broken prev link at " + std::to_string(i);
      if (nodes[i].valueOffset != kValueSize * i)
        return "unconstructed slot at " + std::to_string(i);
      previous = i;
      ++records;
    }
    if (records != count) return "record list length differs from count";
    if (previous != tail) return "tail is not the last record";
    uint32_t free = 0;
    for (uint32_t i = freeHead; i != kNoNode; i = nodes[i].next) {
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
    return CheckSortedIndex(seen);
  }

 private:
  // `inRecordList[i]` is 1 for the nodes of the record list.
  std::string CheckSortedIndex(const std::vector<int>& inRecordList) const {
    const auto* binary = dynamic_cast<const Korvane::Collections::DB::Base::BinarySearch*>(search);
    if (binary == nullptr) return {};
    if (binary->Count() != count) return "index count differs from count";
    if (binary->Capacity() < count) return "index smaller than count";
    std::vector<int> listed(capacity, 0);
    for (uint32_t p = 0; p < count; ++p) {
      const uint32_t node = binary->Sorted()[p];
      if (node >= capacity || listed[node]++ != 0) return "index entry invalid or repeated";
      if (inRecordList[node] != 1) return "index lists a free node";
      if (p > 0 && !(nodes[binary->Sorted()[p - 1]].key < nodes[node].key)) {
        return "index not strictly ascending at " + std::to_string(p);
      }
    }
    return {};
  }
};

}  // namespace StoreTesting
