// Host-managed storage on Windows: no SQLite is built for this platform, so
// no database can be opened. Every store operation through a manager is
// admitted as on Linux, then fails because nothing is open: a store that
// relies on host-managed storage fails, with a log, instead of silently
// keeping nothing.
#include "korvane/database_manager.h"

#include <stdexcept>

#include "korvane/log.h"

namespace Korvane::Utils {

DatabaseManager::~DatabaseManager() = default;

bool DatabaseManager::Open(const char* nativePath) {
  KLOG_ERROR("host storage is not available on this platform", nativePath);
  return false;
}

void DatabaseManager::Close() {}

bool DatabaseManager::Read(void* /*destination*/, uint64_t /*count*/, uint64_t* outCount) {
  if (outCount != nullptr) *outCount = 0;
  return false;
}

bool DatabaseManager::Write(const void* /*source*/, uint64_t /*count*/, uint64_t* outCount) {
  if (outCount != nullptr) *outCount = 0;
  return false;
}

uint64_t DatabaseManager::GetPosition() {
  return 0;
}

bool DatabaseManager::SetPosition(uint64_t /*offset*/) {
  return false;
}

void DatabaseManager::RequireName(const String& /*name*/) const {
  throw std::runtime_error("host storage is not available on this platform");
}

void DatabaseManager::SetWritterFile(const String& fileName) {
  RequireName(fileName);
}

void DatabaseManager::SetReaderFile(const String& fileName) {
  RequireName(fileName);
}

bool DatabaseManager::Commit() {
  return false;
}

bool DatabaseManager::KeepStoredCopy(const char* /*name*/, const char* /*suffix*/) {
  return false;
}

void DatabaseManager::CloseReader() {}

void DatabaseManager::EndOperation() {
  busyCount.fetch_sub(1);
}

}  // namespace Korvane::Utils
