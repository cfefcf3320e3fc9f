// The fault switch: one call counter and one armed call number per point, so
// that counting is one relaxed increment and the backend may ask before
// every operation.
#include "qmt/fault_switch.h"

#include <atomic>
#include <cstdlib>
#include <string_view>

namespace Korvane::Platform {
namespace {

// Decides which file operation a test makes fail. ArmFault stores a call number for a point and
// restarts its counter, ShouldFail counts each call and compares it with that number, and
// FaultCalls reads the count back. They share the static theFaults, which a static object also
// fills from QMT_FAULTS at load. The atomics are relaxed, so they order no other memory.
struct FaultSwitch {
  std::atomic<uint32_t> calls[static_cast<uint32_t>(FaultPoint::kCount)];
  std::atomic<uint32_t> failingCall[static_cast<uint32_t>(FaultPoint::kCount)];  // 0: not armed
};

FaultSwitch theFaults{};

bool ValidPoint(FaultPoint point) {
  return point < FaultPoint::kCount;
}

// Arms the points QMT_FAULTS names, once, when the library is loaded.
struct ArmedFromEnvironment {
  ArmedFromEnvironment() {
    const char* given = std::getenv("QMT_FAULTS");
    if (given == nullptr) return;
    // The order must match FaultPoint, as the index found here is cast to it; the assertion below
    // compares only the number of names.
    constexpr std::string_view kNames[] = {"create",       "open",     "write", "flush",
                                           "rename",       "delete",   "mkdir", "host-append",
                                           "host-replace", "host-lock"};
    static_assert(std::size(kNames) == static_cast<size_t>(FaultPoint::kCount));
    std::string_view rest(given);
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view pair = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      const size_t equals = pair.find('=');
      if (equals == std::string_view::npos) continue;
      uint32_t nth = 0;
      for (char digit : pair.substr(equals + 1)) {
        // The limit is tested before multiplying, so the largest result is 100000000 * 10 + 9 =
        // 1000000009, which fits 32 bits. A character that is no digit, or one digit too many,
        // leaves 0, and the pair arms nothing.
        if (digit < '0' || digit > '9' || nth > 100000000) {
          nth = 0;
          break;
        }
        nth = nth * 10 + static_cast<uint32_t>(digit - '0');
      }
      for (size_t index = 0; index < std::size(kNames); ++index) {
        if (kNames[index] == pair.substr(0, equals) && nth != 0) {
          ArmFault(static_cast<FaultPoint>(index), nth);
        }
      }
    }
  }
};

}  // namespace

void ArmFault(FaultPoint point, uint32_t nth) {
  if (!ValidPoint(point)) return;
  const auto index = static_cast<uint32_t>(point);
  theFaults.calls[index].store(0, std::memory_order_relaxed);
  theFaults.failingCall[index].store(nth, std::memory_order_relaxed);
}

void DisarmFaults() {
  for (uint32_t index = 0; index < static_cast<uint32_t>(FaultPoint::kCount); ++index) {
    theFaults.failingCall[index].store(0, std::memory_order_relaxed);
    theFaults.calls[index].store(0, std::memory_order_relaxed);
  }
}

bool ShouldFail(FaultPoint point) {
  if (!ValidPoint(point)) return false;
  const auto index = static_cast<uint32_t>(point);
  // fetch_add answers the count before this call, hence the + 1. The test below is for equality,
  // so with nth = 2 three calls answer false, true, false.
  const uint32_t call = theFaults.calls[index].fetch_add(1, std::memory_order_relaxed) + 1;
  const uint32_t failing = theFaults.failingCall[index].load(std::memory_order_relaxed);
  return failing != 0 && call == failing;
}

namespace {
// Defined after theFaults, since its constructor stores into it through ArmFault.
const ArmedFromEnvironment armedFromEnvironment;
}  // namespace

uint32_t FaultCalls(FaultPoint point) {
  if (!ValidPoint(point)) return 0;
  return theFaults.calls[static_cast<uint32_t>(point)].load(std::memory_order_relaxed);
}

}  // namespace Korvane::Platform
