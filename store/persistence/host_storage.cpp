// A RecordStore kept in host-managed storage: the view through which the
// database manager reaches the store, and the store's two operations that
// hand it to the manager.
#include <cstdint>
#include <exception>

#include "korvane/database_manager.h"
#include "korvane/log.h"
#include "korvane/stored_records.h"
#include "store/record_store.h"

namespace Korvane::Collections::DB {

// Lives for one Save or Load on the caller's stack and borrows the store,
// whose lock (if any) the caller holds.
class RecordStore::HostStorageView final : public Utils::StoredRecords {
 public:
  explicit HostStorageView(RecordStore& viewed) : store(viewed) {}

  const char* StoragePath() const override { return store.path; }
  const char* UnreadDataSuffix() const override {
    return store.ignoredData == IgnoredData::kNone ? nullptr : IgnoredDataSuffix(store.ignoredData);
  }
  void ForgetUnreadData() override { store.ignoredData = IgnoredData::kNone; }
  bool WriteStore(OS::Stream& stream) override { return store.WriteStore(stream); }
  bool ReadStore(OS::Stream& stream, uint64_t streamSize) override {
    return store.ReadStore(stream, streamSize);
  }

 private:
  RecordStore& store;
};

bool RecordStore::SaveThroughManager() {
  // An exception from the stream or an extension ends the save as a failure;
  // the manager's own guard has released its admission on the way out.
  try {
    HostStorageView view(*this);
    return manager->Save(view);
  } catch (const std::exception& error) {
    KLOG_ERROR("store save through host storage raised", error.what());
  } catch (...) {
    KLOG_ERROR("store save through host storage raised an unknown exception");
  }
  return false;
}

bool RecordStore::LoadThroughManager() {
  try {
    HostStorageView view(*this);
    return manager->Load(view);
  } catch (const std::exception& error) {
    KLOG_ERROR("store load through host storage raised", error.what());
  } catch (...) {
    KLOG_ERROR("store load through host storage raised an unknown exception");
  }
  return false;
}

}  // namespace Korvane::Collections::DB
