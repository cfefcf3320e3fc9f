// ProcessFolder: one process's /proc/PID folder, opened once, through which
// every fact of that process is read (openat and readlinkat inside it).
//
// The folder stands for the process that held the pid when it was opened:
// once that process is gone, reads through it fail, even when a later
// process is given the same pid. Whether the folder was opened for the right
// process is settled by the caller: either the process could not have ended
// before the open (it waits on a permission answer), or its pidfd says it
// still lives after the reads (ProcessLives), which proves the pid was never
// handed on in between.
//
// Ownership: owns the folder's descriptor. Move-only; one thread at a time.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "hosts/decoyd/base/descriptor.h"

namespace Decoyd {

class ProcessFolder {
 public:
  ProcessFolder() = default;
  // Opens /proc/`processId`; not Valid when there is no such folder (or
  // processId <= 0).
  explicit ProcessFolder(pid_t processId);

  bool Valid() const { return folder.Valid(); }
  pid_t Pid() const { return pid; }
  // Where the process's executable file lies; empty when unknown (a kernel
  // thread, an ended process).
  std::string Executable() const;
  // The status of the executable file (following the folder's "exe" link
  // inside the folder, no walk from /proc); false when it has none (a kernel
  // thread, an ended process).
  bool ExecutableStatus(struct stat& status) const;
  // At most `maxBytes` of the folder's file `name` ("stat", "status", ...)
  // into `text`; false when it cannot be read.
  bool Read(const char* name, size_t maxBytes, std::string& text) const;

 private:
  pid_t pid = 0;
  Descriptor folder;
};

// True while the process `pidfd` names has not ended (signal 0 only asks; a
// process decoyd may not signal, without CAP_KILL, still lives).
bool ProcessLives(int pidfd);

}  // namespace Decoyd
