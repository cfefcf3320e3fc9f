// The fault switch of "qmt/fault_switch.h" as the file and file-system
// backends, and decoyd for its own files, ask it before each operation; not
// part of the framework's interface. In a build without DECOY_FAULT_INJECTION no operation ever
// fails here and the switch is not referenced at all.
//
// Thread safety: safe from any thread (errno is per thread).
#pragma once

#include <cerrno>

#include "qmt/fault_switch.h"

namespace Korvane::OS {

// Whether the switch makes this call at `point` fail; when it does, errno is
// EIO, as a failing system call would leave it.
inline bool InjectedFault([[maybe_unused]] Platform::FaultPoint point) {
#if defined(DECOY_FAULT_INJECTION)
  if (!Platform::ShouldFail(point)) return false;
  errno = EIO;
  return true;
#else
  return false;
#endif
}

}  // namespace Korvane::OS
