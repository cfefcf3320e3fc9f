// Captures the log records of the code under test for assertions, whether
// that code runs in process or in the module a test host loaded.
//
// While a `LogCapture` lives it is the installed `Korvane::Log::fnLogCallback`
// and keeps a copy of every record: level, module number, file, function and
// message ids, line, second id and the arguments (integers as numbers,
// strings as text). Copies are made untracked (untracked.h), so capturing
// neither counts as an allocation of the code under test nor consumes an
// armed allocation failure of the test heap.
//
// Thread safety: records may arrive from any thread; every member may be
// called concurrently with them. Only one LogCapture may live at a time (a
// second one throws std::logic_error); it restores the previous callback
// when destroyed, after which records in flight are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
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
  uint32_t module;
  uint32_t fileId;
  uint32_t funcId;
  uint32_t msgId;
  uint32_t line;
  uint32_t id2;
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
  size_t CountAtLevel(uint32_t level) const;
  bool HasLevel(uint32_t level) const { return CountAtLevel(level) != 0; }
  void Clear();

 private:
  static void Receive(const Korvane::Log::Record* record);

  std::vector<CapturedRecord> records;  // guarded by the capture's mutex
  Korvane::Log::Callback previous;
};

}  // namespace TestSupport
