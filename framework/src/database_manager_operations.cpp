// The store operations of host-managed storage, shared by both backends:
// admission, keeping the data the owner left unread, naming the data and
// handing the manager to the owner as its stream. Each backend defines the
// steps they call (framework/posix/, framework/win32/).
#include "korvane/database_manager.h"

#include <exception>

#include "korvane/log.h"

namespace Korvane::Utils {

bool DatabaseManager::IsSingleThreaded() {
  int32_t idle = 0;
  return busyCount.compare_exchange_strong(idle, 1);
}

bool DatabaseManager::Save(StoredRecords& data) {
  if (!IsSingleThreaded()) {
    KLOG_ERROR("host storage busy: save refused");
    return false;
  }
  BusyGuard guard(*this);
  // Data the owner left unread are kept before it writes over them.
  if (const char* suffix = data.UnreadDataSuffix(); suffix != nullptr) {
    if (!KeepStoredCopy(data.StoragePath(), suffix)) {
      KLOG_WARNING("host storage save refused: the data the store left unread cannot be kept");
      return false;
    }
    data.ForgetUnreadData();
  }
  try {
    SetWritterFile(String(data.StoragePath(), false));
  } catch (const std::exception& error) {
    KLOG_ERROR("host storage cannot select the data to write", error.what());
    return false;
  }
  // WriteStore logs its own failures; nothing is committed after one.
  if (!data.WriteStore(*this)) return false;
  return Commit();
}

bool DatabaseManager::Load(StoredRecords& data) {
  if (!IsSingleThreaded()) {
    KLOG_ERROR("host storage busy: load refused");
    return false;
  }
  BusyGuard guard(*this);
  try {
    SetReaderFile(String(data.StoragePath(), false));
  } catch (const std::exception& error) {
    KLOG_ERROR("host storage cannot select the data to read", error.what());
    return false;
  }
  if (reader == nullptr) return true;
  return data.ReadStore(*this, readerSize);
}

}  // namespace Korvane::Utils
