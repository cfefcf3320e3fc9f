#include "store/hash_map_search.h"

#include <cstring>

#include "korvane/log.h"

namespace Korvane::Collections::DB::Base {

namespace {

constexpr uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

}  // namespace

uint64_t HashMapSearch::KeyHash(const Types::UInt128& key) {
  uint8_t bytes[sizeof key.words];
  std::memcpy(bytes, key.words, sizeof bytes);
  uint64_t hash = kFnvOffsetBasis;
  for (const uint8_t byte : bytes) {
    hash ^= byte;
    hash *= kFnvPrime;
  }
  return hash;
}

uint32_t HashMapSearch::GetLocation(const Types::UInt128* key, const StorageNode* nodes) {
  hashTaken = false;
  if (!map.IsCreated()) {
    KLOG_ERROR("hash search: lookup before init");
    return kNoNode;
  }
  lastHash = KeyHash(*key);
  if (!map.Get(lastHash)) return kNoNode;
  hashTaken = true;
  const uint32_t node = map.FoundValue();
  return IsKeyOf(node, *key, nodes) ? node : kNoNode;
}

bool HashMapSearch::IsKeyOf(uint32_t node, const Types::UInt128& key, const StorageNode* nodes) {
  // Equal hashes prove nothing: the hit counts only when the record's own
  // key is the one searched for.
  return nodes != nullptr && nodes[node].key == key;
}

uint32_t HashMapSearch::GetLocationOfIndex(const Types::UInt128* key,
                                           const StorageNode* /*nodes*/) {
  return static_cast<uint32_t>(KeyHash(*key));
}

bool HashMapSearch::Delete(const Types::UInt128* key, const StorageNode* nodes, uint32_t& node,
                           bool& missing) {
  const uint64_t hash = KeyHash(*key);
  missing = false;
  if (!map.IsCreated()) {
    KLOG_ERROR("hash search: delete before init");
    return false;
  }
  {
    OS::Threading::MutexGuard lock(map.Mutex());
    if (!map.Get(hash) || !IsKeyOf(map.FoundValue(), *key, nodes)) {
      missing = true;
      KLOG_ERROR("hash search: delete of an absent key");
      return false;
    }
    node = map.FoundValue();
  }
  if (!map._Delete()) {
    KLOG_ERROR("hash search: delete failed", node);
    return false;
  }
  return true;
}

bool HashMapSearch::Compact() {
  return true;
}

bool HashMapSearch::MarkKeyAsDeleted(uint32_t position) {
  if (!map.Get(position)) {
    KLOG_ERROR("hash search: no entry for the hash to mark", position);
    return false;
  }
  return map._Delete();
}

bool HashMapSearch::Grow(uint32_t /*newCapacity*/, uint32_t /*maxRecords*/) {
  // The map grows by itself when a bucket overflows.
  return true;
}

void HashMapSearch::Release() {
  map.Release();
}

void HashMapSearch::Reset() {
  map.Reset();
}

bool HashMapSearch::Init(uint32_t initialCapacity, uint32_t /*maxRecords*/, uint64_t /*userData*/) {
  if (!map.Create(initialCapacity) || !map.InitializeLazy()) {
    KLOG_ERROR("hash search: init failed", initialCapacity);
    return false;
  }
  return true;
}

bool HashMapSearch::InsertNewElement(uint32_t node) {
  if (!map.IsCreated()) {
    KLOG_ERROR("hash search: insertion before init");
    return false;
  }
  // The map holds one record per hash: a key whose hash another record's key
  // has cannot be added, and must not take that record's place.
  if (hashTaken) {
    KLOG_ERROR("hash search: another record's key has the same hash", node);
    return false;
  }
  if (!map._Insert(lastHash, node, nullptr)) {
    KLOG_ERROR("hash search: insertion failed", node);
    return false;
  }
  return true;
}

bool HashMapSearch::OverwriteOldElement(uint32_t node, const StorageNode* nodes) {
  if (!map.IsCreated()) {
    KLOG_ERROR("hash search: overwrite before init");
    return false;
  }
  const uint64_t oldHash = KeyHash(nodes[node].key);
  if (!map.Get(oldHash)) {
    KLOG_ERROR("hash search: the victim's key is not in the map", node);
    return false;
  }
  if (map.Get(lastHash)) {
    KLOG_ERROR("hash search: the new key's hash is already in the map", node);
    return false;
  }
  // The new entry goes in first: its insertion is the step that can fail,
  // and until it succeeded the victim must stay findable by its old key.
  if (!map._Insert(lastHash, node, nullptr)) {
    KLOG_ERROR("hash search: overwrite insertion failed", node);
    return false;
  }
  if (!map.Get(oldHash) || !map._Delete()) {
    KLOG_ERROR("hash search: overwrite removal failed", node);
    return false;
  }
  return true;
}

uint32_t HashMapSearch::GetMemoryUsage() const {
  return map.MemoryUsage() + static_cast<uint32_t>(sizeof(*this));
}

}  // namespace Korvane::Collections::DB::Base
