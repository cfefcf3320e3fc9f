// HealSchedule: when decoyd plants the decoys again after one was damaged
// (--heal). A folder whose decoy was deleted, renamed or rewritten asks for
// a replanting; a folder is replanted at most once per window: a request
// inside the window of its last replanting waits until that window ends,
// so that protection comes back without a process that keeps deleting
// decoys making decoyd replant without pause. Time is passed in, so the
// schedule is a pure state machine.
//
// Thread safety: none; owned by the daemon's event loop.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Decoyd {

class HealSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HealSchedule(std::chrono::milliseconds healWindow) : window(healWindow) {}

  // `folder` (native path) needs its decoys again.
  void Request(const std::string& folder, Clock::time_point now);
  // When the earliest request is due; empty when none waits.
  std::optional<Clock::time_point> NextDue() const;
  // The folders due by `now`, which count as replanted at `now`.
  std::vector<std::string> TakeDue(Clock::time_point now);

 private:
  std::chrono::milliseconds window;
  std::map<std::string, Clock::time_point> lastHealed;
  std::map<std::string, Clock::time_point> due;
};

}  // namespace Decoyd
