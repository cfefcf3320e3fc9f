// The fault switch of "qmt/platform.h" as the file and file-system backends
// ask it before each operation; not part of the framework's interface.
//
// Thread safety: safe from any thread (errno is per thread).
#pragma once

#include <cerrno>

#include "qmt/platform.h"

namespace Korvane::OS {

// Whether the switch makes this call at `point` fail; when it does, errno is
// EIO, as a failing system call would leave it.
inline bool InjectedFault(Platform::FaultPoint point) {
  if (!Platform::ShouldFail(point)) return false;
  errno = EIO;
  return true;
}

}  // namespace Korvane::OS
