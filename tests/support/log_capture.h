// Captures the log records of in-process code for assertions.
//
// While a `LogCapture` lives it is the installed `Korvane::Log::fnLogCallback`
// and keeps a copy of every record: level, function id, message id and the
// arguments (integers as numbers, strings as text). Copies are made untracked
// (test_heap.h), so capturing neither counts as an allocation of the code
// under test nor consumes an armed allocation failure.
//
// Thread safety: records may arrive from any thread; `Records`, `Levels` and
// `Clear` may be called concurrently with them. Only one LogCapture may live
// at a time; it restores the previous callback when destroyed.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "qmt/log.h"

namespace TestSupport {

struct CapturedArg {
  Korvane::Log::ArgType type;
  uint64_t number;   // kInt (as two's complement), kUInt, kPointer
  std::string text;  // kString; empty for a null string
};

struct CapturedRecord {
  uint32_t level;
  uint32_t funcId;
  uint32_t msgId;
  std::vector<CapturedArg> args;

  // Argument i as an unsigned number; 0 when there is no such argument.
  uint64_t Number(size_t i) const { return i < args.size() ? args[i].number : 0; }
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<CapturedRecord> Records() const;
  // The levels of the records, in arrival order.
  std::vector<uint32_t> Levels() const;
  void Clear();

 private:
  static void Receive(const Korvane::Log::Record* record);

  mutable std::mutex mutex;
  std::vector<CapturedRecord> records;
  Korvane::Log::Callback previous;
};

}  // namespace TestSupport
