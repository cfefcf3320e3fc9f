// HealSchedule: when decoyd plants the decoys again after one was damaged
// (--heal). A folder whose decoy was deleted, renamed or rewritten asks for
// a replanting. A replanting writes every folder's decoys again (the
// module's planting mode 1 knows no single folder), so the schedule is one
// for all folders: at most one replanting per window, whoever asks. A
// request inside the window of the last replanting waits until that window
// ends, and every folder that asks meanwhile is served by that one
// replanting, so that protection comes back without a process that keeps
// deleting decoys, in one folder or many, making decoyd replant everyone's
// folders without pause. Time is passed in, so the schedule is a pure state
// machine.
//
// Thread safety: none; owned by the daemon's event loop.
#pragma once

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Decoyd {

class HealSchedule {
 public:
  using Clock = std::chrono::steady_clock;

  explicit HealSchedule(std::chrono::milliseconds healWindow) : window(healWindow) {}

  // `folder` (native path) needs its decoys again.
  void Request(const std::string& folder, Clock::time_point now);
  // When the waiting replanting is due; empty when none waits.
  std::optional<Clock::time_point> NextDue() const;
  // When a replanting is due by `now`: the folders that asked for it (in
  // path order), and the replanting counts as done at `now`. Else empty.
  std::vector<std::string> TakeDue(Clock::time_point now);

 private:
  std::chrono::milliseconds window;
  std::optional<Clock::time_point> lastReplanted;
  std::optional<Clock::time_point> due;
  std::set<std::string> asking;
};

}  // namespace Decoyd
