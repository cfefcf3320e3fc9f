/*
 * Installs itself as the log callback and stores a deep copy of each record it receives. Receive
 * is static, so it reaches the living capture through one shared pointer guarded by a mutex. The
 * readers take the same mutex, which is not recursive, so none of them may call another while
 * holding it.
 */
#include "tests/support/log_capture.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "tests/support/untracked.h"

namespace TestSupport {

namespace {

// Guards `active` and the records of the capture it points to, so that a
// record arriving while the capture ends is either kept or dropped, never
// written into a destroyed object.
std::mutex captureMutex;
LogCapture* active = nullptr;

CapturedArg Copy(const Korvane::Log::Arg& arg) {
  CapturedArg captured{arg.type, 0, {}};
  switch (arg.type) {
    case Korvane::Log::ArgType::kInt:
      // A negative value keeps its bit pattern: -1 becomes 0xFFFFFFFFFFFFFFFF.
      captured.number = static_cast<uint64_t>(arg.i);
      break;
    case Korvane::Log::ArgType::kUInt:
      captured.number = arg.u;
      break;
    case Korvane::Log::ArgType::kString:
      // Assigning a null pointer to a std::string is undefined, so null leaves the text empty.
      if (arg.s != nullptr) captured.text = arg.s;
      break;
    case Korvane::Log::ArgType::kPointer:
      captured.number = reinterpret_cast<uintptr_t>(arg.p);
      break;
  }
  return captured;
}

}  // namespace

LogCapture::LogCapture() {
  std::lock_guard<std::mutex> lock(captureMutex);
  // Thrown before the callback is exchanged, so the first capture stays installed.
  if (active != nullptr) throw std::logic_error("only one LogCapture at a time");
  active = this;
  previous = Korvane::Log::fnLogCallback.exchange(&LogCapture::Receive);
}

LogCapture::~LogCapture() {
  // Restored first, so new records go to the previous callback; a call already inside Receive then
  // finds no active capture.
  Korvane::Log::fnLogCallback.store(previous);
  std::lock_guard<std::mutex> lock(captureMutex);
  active = nullptr;
}

void LogCapture::Receive(const Korvane::Log::Record* record) {
  // Declared first and so destroyed last, it covers the copying, the growth of the vector and the
  // release of the copy.
  Heap::Untracked untracked;
  CapturedRecord copy{record->level, record->module, record->fileId, record->funcId,
                      record->msgId, record->line,   record->id2,    {}};
  for (uint32_t i = 0; i < record->argCount; ++i) copy.args.push_back(Copy(record->args[i]));
  std::lock_guard<std::mutex> lock(captureMutex);
  if (active != nullptr) active->records.push_back(std::move(copy));
}

std::vector<CapturedRecord> LogCapture::Records() const {
  std::lock_guard<std::mutex> lock(captureMutex);
  return records;
}

std::vector<uint32_t> LogCapture::Levels() const {
  std::lock_guard<std::mutex> lock(captureMutex);
  std::vector<uint32_t> levels;
  for (const CapturedRecord& record : records) levels.push_back(record.level);
  return levels;
}

size_t LogCapture::CountAtLevel(uint32_t level) const {
  std::lock_guard<std::mutex> lock(captureMutex);
  size_t count = 0;
  for (const CapturedRecord& record : records) count += record.level == level ? 1 : 0;
  return count;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(captureMutex);
  records.clear();
}

}  // namespace TestSupport
