// The fault seam of decoyd's own file writes: in a test build, the
// framework's fault switch (armed by a test, or through QMT_FAULTS in a
// program a test runs) can make each of them fail as a system call would,
// with errno EIO. In any other build nothing fails here. Thread-safe.
//
// And the hold seam: in a test build, decoyd can be held at a point of its
// work until the test that runs it lets it go, so that the test acts in the
// state that point leaves (a replanting's decoys written, not yet watched
// by the new source) without racing decoyd. In any other build nothing is
// held.
#pragma once

namespace Decoyd {

enum class HostWrite {
  kAlertAppend,   // appending a batch to the alert file
  kReplaceWhole,  // replacing a file whole (the installed rules, the sightings)
  kInstanceLock,  // opening the instance lock file
};

// True (errno set to EIO) when the switch makes this write fail.
bool InjectedHostFault(HostWrite write);

enum class HostHold {
  kReplanted,  // a replanting's module work is done; the new decoys are not watched yet
};

// In a test build, when the environment's DECOYD_TEST_HOLD names a FIFO:
// opens it, says "test hold: <point>" (a diagnostic) and waits, at most
// 20 s, for a byte from a writer. Otherwise returns at once.
void HoldForTest(HostHold point);

}  // namespace Decoyd
