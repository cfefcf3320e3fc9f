// TouchPolicy: what decoyd does about one touch of a decoy before it is
// alerted: ignore it when the process is excluded, else respond to the
// process (once per process; see Responder) and hand back the record of
// that response for the alert line.
//
// Ownership: owns the exclusions and the responder.
// Thread safety: Decide may be called from any thread (one mutex, held only
// for system calls on /proc, pidfds and the cgroup file system); it never
// blocks on output, the module or a file system a user controls, so it may
// run before a permission event is answered.
#pragma once

#include <mutex>
#include <optional>

#include "hosts/decoyd/events/file_event.h"
#include "hosts/decoyd/respond/exclusions.h"
#include "hosts/decoyd/respond/response.h"

namespace Decoyd {

class TouchPolicy {
 public:
  TouchPolicy(Exclusions exclusions, ResponseAction respond);

  struct Verdict {
    bool excluded = false;
    // What the response did; empty when no response is asked for (or the
    // touch is excluded).
    std::optional<ResponseResult> response;
  };
  Verdict Decide(const FileEvent& event);

 private:
  const Exclusions exclusions;
  std::mutex mutex;
  Responder responder;
};

}  // namespace Decoyd
