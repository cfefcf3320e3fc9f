#include "hosts/decoyd/daemon/heal_schedule.h"

#include <algorithm>

namespace Decoyd {

void HealSchedule::Request(const std::string& folder, Clock::time_point now) {
  if (due.contains(folder)) return;
  const auto last = lastHealed.find(folder);
  due[folder] = last == lastHealed.end() ? now : std::max(now, last->second + window);
}

std::optional<HealSchedule::Clock::time_point> HealSchedule::NextDue() const {
  std::optional<Clock::time_point> next;
  for (const auto& [folder, when] : due) {
    if (!next || when < *next) next = when;
  }
  return next;
}

std::vector<std::string> HealSchedule::TakeDue(Clock::time_point now) {
  std::vector<std::string> folders;
  for (auto it = due.begin(); it != due.end();) {
    if (it->second > now) {
      ++it;
      continue;
    }
    folders.push_back(it->first);
    lastHealed[it->first] = now;
    it = due.erase(it);
  }
  // Folders healed longer than a window ago need no memory.
  std::erase_if(lastHealed, [&](const auto& entry) { return entry.second + window < now; });
  return folders;
}

}  // namespace Decoyd
