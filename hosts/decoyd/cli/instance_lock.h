// InstanceLock: one decoyd at a time per data folder. The lock is an
// advisory lock on the file "decoyd.lock" in the data folder, which holds
// the pid of its holder; the kernel releases it when the holder ends, however
// it ends, so a stale file never keeps a later decoyd out.
//
// Ownership: owns the lock file's descriptor; the lock lasts as long as the
// object. Thread safety: one thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "hosts/decoyd/base/descriptor.h"

namespace Decoyd {

class InstanceLock {
 public:
  InstanceLock() = default;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock of `dataFolder` for this process. False with `error`
  // set when another process holds it (naming its pid) or the lock file
  // cannot be made.
  bool Acquire(const std::string& dataFolder, std::string& error);

 private:
  Descriptor lockFile;
};

}  // namespace Decoyd
