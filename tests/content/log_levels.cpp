/*
 * Gathers the level of each record passed to the log callback while a LogLevels object lives, in a
 * mutex-guarded global list that the static callback can reach without an object.
 */
#include "log_levels.h"

namespace ContentTests {
namespace {

std::mutex levelsMutex;
std::vector<uint32_t> recordedLevels;

}  // namespace

LogLevels::LogLevels() {
  {
    // Emptied before the callback is installed, so no new record is lost.
    std::lock_guard lock(levelsMutex);
    recordedLevels.clear();
  }
  Korvane::Log::fnLogCallback.store(&LogLevels::Record);
}

LogLevels::~LogLevels() {
  Korvane::Log::fnLogCallback.store(nullptr);
}

std::vector<uint32_t> LogLevels::Levels() const {
  std::lock_guard lock(levelsMutex);
  return recordedLevels;
}

void LogLevels::Record(const Korvane::Log::Record* record) {
  std::lock_guard lock(levelsMutex);
  recordedLevels.push_back(record->level);
}

}  // namespace ContentTests
