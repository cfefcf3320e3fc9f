// Scheduling of decoyd's own urgent threads: the event thread, which
// answers the permission requests of every process opening a decoy and
// stops an attacker's job before its open returns, and the thread that
// holds stopped jobs. A flood of processes started by one user (ransomware
// that runs a process per file) must not keep them off the processor.
//
// Thread safety: acts on the calling thread only.
#pragma once

namespace Decoyd {

// The nice value of an urgent thread: ahead of every ordinary process, not
// of the kernel's own threads nor of real-time ones.
inline constexpr int kUrgentNice = -10;

// Gives the calling thread kUrgentNice. Without the right to (not root, no
// CAP_SYS_NICE) nothing changes: priority helps, it is no condition.
void MakeThisThreadUrgent();

}  // namespace Decoyd
