// Responder: acts on a process that touched a decoy (--respond): stops it
// (SIGSTOP), kills it (SIGKILL), or freezes its own cgroup, so that its
// helpers and children stop too. Each process is acted on once, at its
// first touch; its later touches get the record of that first response, so
// that a person who resumed it lets it go on.
//
// Safety: never init (pid 1), never decoyd itself or its parent, never a
// cgroup that holds one of them (the root cgroup included: freezing then
// falls back to stopping the process alone). Signals go through a pidfd
// where the kernel has them, so that a pid reused by another process after
// the touch is never signalled; the pidfd is checked to be alive after the
// process's facts were read, so that the facts are the touching process's.
// The caller applies the exclusions first: an excluded process never
// reaches the responder.
//
// Resume: `Resume` sends SIGCONT to a stopped process and thaws a frozen
// cgroup (decoyd resume PID).
//
// Thread safety: a Responder belongs to one thread; it only makes system
// calls on /proc, the cgroup file system and pidfds (no I/O on a file
// system a user controls), so it may run before a permission event is
// answered. Resume is a free function.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <unordered_map>

#include "hosts/decoyd/events/process_facts.h"
#include "hosts/decoyd/respond/response_action.h"

namespace Decoyd {

struct ResponseResult {
  ResponseAction action = ResponseAction::kNone;  // what was done or tried
  bool done = false;                              // it worked
  bool processUnknown = false;                    // the event source does not name the process
  bool earlier = false;                           // taken at an earlier touch of this process
  std::string detail;                             // for the alert's message, e.g. "stopped pid 42"
};

class Responder {
 public:
  explicit Responder(ResponseAction requested);
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  ResponseAction Requested() const { return requested; }
  // Acts on `pid` (0 when the source does not know the process) unless it
  // was acted on before. `pidfd` is a pidfd of the process the caller holds
  // (borrowed), or -1 to open one here.
  ResponseResult Respond(pid_t pid, int pidfd = -1);

 private:
  struct Taken {
    uint64_t startTime = 0;
    ResponseResult result;
  };
  ResponseResult Act(pid_t pid, int pidfd, const ProcessFacts& facts);
  void Remember(pid_t pid, uint64_t startTime, const ResponseResult& result);

  ResponseAction requested;
  pid_t self;
  std::unordered_map<pid_t, Taken> taken;
};

struct ResumeResult {
  bool done = false;
  std::string detail;  // what was done, or why nothing was
};

// Resumes the process `pid`: SIGCONT when it is stopped, and a thaw of its
// cgroup when that cgroup is frozen.
ResumeResult Resume(pid_t pid);

}  // namespace Decoyd
