// The fault seam of decoyd's own file writes: in a test build, the
// framework's fault switch (armed by a test, or through QMT_FAULTS in a
// program a test runs) can make each of them fail as a system call would,
// with errno EIO. In any other build nothing fails here. Thread-safe.
#pragma once

namespace Decoyd {

enum class HostWrite {
  kAlertAppend,   // appending a batch to the alert file
  kReplaceWhole,  // replacing a file whole (the installed rules, the sightings)
  kInstanceLock,  // opening the instance lock file
};

// True (errno set to EIO) when the switch makes this write fail.
bool InjectedHostFault(HostWrite write);

}  // namespace Decoyd
