// Records the levels of the log records written while an object lives, for
// tests that check which failures a writer reports. Only one may exist at a
// time; records from any thread are kept.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "qmt/log.h"

namespace ContentTests {

class LogLevels {
 public:
  LogLevels();
  ~LogLevels();
  LogLevels(const LogLevels&) = delete;
  LogLevels& operator=(const LogLevels&) = delete;

  // The levels in the order written.
  std::vector<uint32_t> Levels() const;

 private:
  static void Record(const Korvane::Log::Record* record);
};

}  // namespace ContentTests
