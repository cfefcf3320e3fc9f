/*
 * Keeps one replanting time for the folders asking: Request sets it, and TakeDue hands them over
 * and opens the next window.
 */
#include "hosts/decoyd/daemon/heal_schedule.h"

#include <algorithm>

namespace Decoyd {

void HealSchedule::Request(const std::string& folder, Clock::time_point now) {
  asking.insert(folder);
  if (due) return;
  // With a 10 s window and a replanting at 100 s, a request at 103 s falls due at 110 s.
  due = lastReplanted ? std::max(now, *lastReplanted + window) : now;
}

std::optional<HealSchedule::Clock::time_point> HealSchedule::NextDue() const {
  return due;
}

std::vector<std::string> HealSchedule::TakeDue(Clock::time_point now) {
  if (!due || *due > now) return {};
  std::vector<std::string> folders(asking.begin(), asking.end());
  asking.clear();
  due.reset();
  lastReplanted = now;
  return folders;
}

}  // namespace Decoyd
