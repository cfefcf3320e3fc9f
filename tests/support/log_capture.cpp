#include "log_capture.h"

#include <atomic>

#include "test_heap.h"

namespace TestSupport {

namespace {
std::atomic<LogCapture*> active{nullptr};
}  // namespace

LogCapture::LogCapture() {
  active.store(this);
  previous = Korvane::Log::fnLogCallback.exchange(&LogCapture::Receive);
}

LogCapture::~LogCapture() {
  Korvane::Log::fnLogCallback.store(previous);
  active.store(nullptr);
}

void LogCapture::Receive(const Korvane::Log::Record* record) {
  LogCapture* capture = active.load();
  if (capture == nullptr) return;
  Heap::Untracked untracked;
  CapturedRecord copy{record->level, record->funcId, record->msgId, {}};
  for (uint32_t i = 0; i < record->argCount; ++i) {
    const Korvane::Log::Arg& arg = record->args[i];
    CapturedArg captured{arg.type, 0, {}};
    switch (arg.type) {
      case Korvane::Log::ArgType::kInt:
        captured.number = static_cast<uint64_t>(arg.i);
        break;
      case Korvane::Log::ArgType::kUInt:
        captured.number = arg.u;
        break;
      case Korvane::Log::ArgType::kString:
        if (arg.s != nullptr) captured.text = arg.s;
        break;
      case Korvane::Log::ArgType::kPointer:
        captured.number = reinterpret_cast<uintptr_t>(arg.p);
        break;
    }
    copy.args.push_back(std::move(captured));
  }
  std::lock_guard<std::mutex> lock(capture->mutex);
  capture->records.push_back(std::move(copy));
}

std::vector<CapturedRecord> LogCapture::Records() const {
  std::lock_guard<std::mutex> lock(mutex);
  return records;
}

std::vector<uint32_t> LogCapture::Levels() const {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<uint32_t> levels;
  for (const CapturedRecord& record : records) levels.push_back(record.level);
  return levels;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex);
  records.clear();
}

}  // namespace TestSupport
