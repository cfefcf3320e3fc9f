// The fault switch: one call counter and one armed call number per point, so
// that counting is one relaxed increment and the backend may ask before
// every operation.
#include "qmt/fault_switch.h"

#include <atomic>

namespace Korvane::Platform {
namespace {

struct FaultSwitch {
  std::atomic<uint32_t> calls[static_cast<uint32_t>(FaultPoint::kCount)];
  std::atomic<uint32_t> failingCall[static_cast<uint32_t>(FaultPoint::kCount)];  // 0: not armed
};

FaultSwitch theFaults{};

bool ValidPoint(FaultPoint point) {
  return point < FaultPoint::kCount;
}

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
  const uint32_t call = theFaults.calls[index].fetch_add(1, std::memory_order_relaxed) + 1;
  const uint32_t failing = theFaults.failingCall[index].load(std::memory_order_relaxed);
  return failing != 0 && call == failing;
}

uint32_t FaultCalls(FaultPoint point) {
  if (!ValidPoint(point)) return 0;
  return theFaults.calls[static_cast<uint32_t>(point)].load(std::memory_order_relaxed);
}

}  // namespace Korvane::Platform
