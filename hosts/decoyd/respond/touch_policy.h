// TouchPolicy: what decoyd does about one touch of a decoy before it is
// alerted: ignore it when the process is excluded, else, with a response,
// respond to the process's job when the touch calls for it (see Responder)
// and hand back the record of that response for the alert line.
//
// A stop holds: while an incident is held, a thread of the policy calls
// Responder::Hold every kHoldPeriod, which stops again what a SIGCONT let
// run and takes in what the job forked.
//
// Ownership: owns the exclusions, the responder and the holding thread
// (joined when the policy goes).
// Thread safety: Decide and TakeSummaries may be called from any thread
// (one mutex, held only for system calls on /proc, pidfds and the cgroup
// file system); Decide never blocks on output, the module or a file system
// a user controls (it reads the owner of the decoy's folder with lstat), so
// it may run before a permission event is answered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "hosts/decoyd/events/file_event.h"
#include "hosts/decoyd/respond/exclusions.h"
#include "hosts/decoyd/respond/response.h"

namespace Decoyd {

class TouchPolicy {
 public:
  static constexpr std::chrono::milliseconds kHoldPeriod{20};

  TouchPolicy(Exclusions excluded, ResponseAction respond, bool respondOnRead = false);
  ~TouchPolicy();
  TouchPolicy(const TouchPolicy&) = delete;
  TouchPolicy& operator=(const TouchPolicy&) = delete;

  struct Verdict {
    bool excluded = false;
    // What the response did (or why the touch calls for none); empty when
    // no response is asked for or the touch is excluded.
    std::optional<ResponseResult> response;
  };
  Verdict Decide(const FileEvent& event);
  // Incidents that ended, and with `window` those still held (see
  // Responder::TakeSummaries).
  std::vector<IncidentSummary> TakeSummaries(bool window);

 private:
  uid_t OwnerOf(const std::string& decoyPath);
  void HoldLoop();

  const Exclusions exclusions;
  std::mutex mutex;
  Responder responder;
  std::unordered_map<std::string, uid_t> owners;  // decoy folder -> its owner
  std::condition_variable wake;
  bool stopping = false;
  std::thread holder;
};

}  // namespace Decoyd
