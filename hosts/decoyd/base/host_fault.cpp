/*
 * Ties decoyd's write kinds to the test framework's fault points and, when DECOY_FAULT_INJECTION
 * is defined, can pause the caller on a FIFO.
 */
#include "hosts/decoyd/base/host_fault.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdlib>

#include "hosts/decoyd/base/descriptor.h"
#include "hosts/decoyd/base/diagnostics.h"

#include "qmt/injected_fault.h"

namespace Decoyd {

bool InjectedHostFault(HostWrite write) {
  using Korvane::Platform::FaultPoint;
  switch (write) {
    case HostWrite::kAlertAppend:
      return Korvane::OS::InjectedFault(FaultPoint::kHostAppend);
    case HostWrite::kReplaceWhole:
      return Korvane::OS::InjectedFault(FaultPoint::kHostReplace);
    case HostWrite::kInstanceLock:
      return Korvane::OS::InjectedFault(FaultPoint::kHostLock);
  }
  return false;
}

void HoldForTest([[maybe_unused]] HostHold point) {
#if defined(DECOY_FAULT_INJECTION)
  const char* fifo = std::getenv("DECOYD_TEST_HOLD");
  if (fifo == nullptr || *fifo == '\0') return;
  // With O_NONBLOCK a FIFO opens for reading before it has a writer, which leaves the waiting to
  // the bounded poll below.
  const Descriptor held(open(fifo, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!held.Valid()) return;
  Diagnose(Priority::kInfo, "test hold: replanted");
  pollfd polled{held.Get(), POLLIN, 0};
  // A writer that closes without sending a byte ends the hold too, through POLLHUP, and then
  // nothing is read.
  if (poll(&polled, 1, 20000) == 1 && (polled.revents & POLLIN) != 0) {
    char byte = 0;
    [[maybe_unused]] const ssize_t ignored = read(held.Get(), &byte, 1);
  }
#endif
}

}  // namespace Decoyd
