// The record operations of RecordStore: Get, Set and Enumerate.
#include <new>
#include <utility>

#include "korvane/log.h"
#include "store/record_store.h"

namespace Korvane::Collections::DB {

bool RecordStore::Get(const Types::UInt128& key, StringList& value) {
  // A copy that cannot be completed is logged by the list.
  return Inspect(
      key,
      [](const StringList& stored, void* copy) {
        static_cast<StringList*>(copy)->Assign(stored);
        return true;
      },
      &value);
}

bool RecordStore::Inspect(const Types::UInt128& key, ValueVisitor visitor, void* context) {
  OperationScope scope(*this);
  if (!scope.Entered()) return false;
  const Types::UInt128 searched = key;
  const uint32_t node = search->GetLocation(&searched, nodes);
  if (node == kNoNode) return false;
  return visitor(ValueOf(node), context);
}

bool RecordStore::Set(const Types::UInt128& key, const StringList& value, bool overwrite,
                      VictimChooser chooser) {
  // Held in a local so the chooser is destroyed before Set returns.
  const VictimChooser localChooser = std::move(chooser);
  OperationScope scope(*this);
  if (!scope.Entered()) return false;
  // The value is copied before anything changes, so a copy that cannot be
  // completed refuses the write instead of leaving an old value under the key.
  if (!PrepareValue(value)) {
    KLOG_WARNING("store set: value cannot be copied");
    return false;
  }
  const Types::UInt128 searched = key;
  // The strategy remembers where this search ended; nothing else may use it
  // before the insertion or the overwrite below.
  const uint32_t found = search->GetLocation(&searched, nodes);
  if (found != kNoNode) {
    if (!overwrite) {
      KLOG_WARNING("store set: key present and overwrite not allowed");
      return false;
    }
    MoveToTail(found);
    ValueOf(found).SwapContents(*spareValue);
    return true;
  }
  if (count < maxRecords) {
    if (!InsertNewElement(true)) {
      KLOG_WARNING("store set: insertion failed");
      return false;
    }
  } else {
    const uint32_t victim = ChooseVictim(localChooser);
    // The strategy moves the victim while it still holds its old key.
    if (!search->OverwriteOldElement(victim, nodes)) {
      KLOG_WARNING("store set: strategy refused the eviction");
      return false;
    }
    MoveToTail(victim);
  }
  StoreInTail(searched);
  return true;
}

uint32_t RecordStore::ChooseVictim(const VictimChooser& chooser) {
  if (!chooser) return head;
  bool stop = false;
  uint32_t rank = 1;
  for (uint32_t node = head; node != kNoNode; node = nodes[node].next, ++rank) {
    if (chooser(nodes[node].key, ValueOf(node), rank, count, stop)) return node;
    if (stop) break;
  }
  return head;
}

bool RecordStore::PrepareValue(const StringList& value) {
  if (spareValue == nullptr) spareValue = new (std::nothrow) StringList();
  if (spareValue == nullptr) {
    KLOG_ERROR("store set: no memory for the value copy");
    return false;
  }
  return spareValue->Assign(value);
}

void RecordStore::StoreInTail(const Types::UInt128& key) {
  StorageNode& node = nodes[tail];
  node.key = key;
  if (node.valueOffset == kNoNode) {
    node.valueOffset = valueSize * tail;
    new (values + node.valueOffset) StringList();
  }
  // The slot takes the prepared copy; the spare keeps the slot's old storage
  // for the next write, so a full store reuses memory instead of allocating.
  ValueOf(tail).SwapContents(*spareValue);
}

bool RecordStore::Enumerate(EnumerateCallback callback, void* context, bool newestFirst) {
  // Held in a local so the callback is destroyed before Enumerate returns.
  const EnumerateCallback localCallback = std::move(callback);
  if (!localCallback) {
    KLOG_WARNING("store enumerate without callback");
    return false;
  }
  OperationScope scope(*this);
  if (!scope.Entered()) return false;
  const uint32_t total = count;
  uint32_t node = newestFirst ? tail : head;
  for (uint32_t visit = 0; visit < total; ++visit) {
    if (!localCallback(visit, nodes[node].key, ValueOf(node), context)) {
      KLOG_WARNING("store enumerate stopped by the callback", visit);
      return false;
    }
    node = newestFirst ? nodes[node].prev : nodes[node].next;
  }
  return true;
}

RecordStore::EnumerateCallback RecordStore::AdaptPlainCallback(PlainEnumerateFunction function) {
  if (function == nullptr) return {};
  // The key reaches the function through its conversion to the low 32 bits.
  return [function](unsigned int visit, Types::UInt128 key, const StringList& value,
                    void* context) { return function(visit, key, value, context); };
}

}  // namespace Korvane::Collections::DB
