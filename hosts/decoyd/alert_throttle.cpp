/*
 * Lets the first touch of a key through, counts its repeats while a window of fixed length is
 * open, and reports them as one summary. Admit opens windows and counts; Expire and Flush close
 * them. Expire has to run before the next Admit of a key whose window has ended, because Admit
 * replaces that window and its count.
 */
#include "alert_throttle.h"

namespace Decoyd {

AlertThrottle::Key AlertThrottle::KeyOf(const Alert& alert) {
  return {alert.event.path, alert.event.pid, alert.event.operation, alert.denied};
}

Alert AlertThrottle::SummaryOf(const Window& window,
                               std::chrono::system_clock::time_point wallNow) {
  Alert summary = window.first;
  summary.summary = true;
  summary.count = window.touches;
  summary.start = window.first.time;
  summary.time = wallNow;
  return summary;
}

bool AlertThrottle::Admit(const Alert& alert, Clock::time_point now) {
  if (window.count() == 0) return true;
  const Key key = KeyOf(alert);
  auto found = windows.find(key);
  // Repeats do not extend the window: with 60 s, touches at 0, 10 and 59 s give one admission and
  // a count of 3.
  if (found != windows.end() && now - found->second.opened < window) {
    ++found->second.touches;
    return false;
  }
  windows.insert_or_assign(key, Window{now, alert, 1});
  return true;
}

void AlertThrottle::Expire(Clock::time_point now, std::chrono::system_clock::time_point wallNow,
                           const std::function<void(const Alert&)>& emit) {
  for (auto it = windows.begin(); it != windows.end();) {
    if (now - it->second.opened < window) {
      ++it;
      continue;
    }
    // Admit already let a single touch through, so its window closes silently.
    if (it->second.touches > 1) emit(SummaryOf(it->second, wallNow));
    it = windows.erase(it);
  }
}

void AlertThrottle::Flush(std::chrono::system_clock::time_point wallNow,
                          const std::function<void(const Alert&)>& emit) {
  for (const auto& [key, open] : windows) {
    if (open.touches > 1) emit(SummaryOf(open, wallNow));
  }
  windows.clear();
}

std::optional<AlertThrottle::Clock::time_point> AlertThrottle::NextExpiry() const {
  std::optional<Clock::time_point> earliest;
  for (const auto& [key, open] : windows) {
    const Clock::time_point end = open.opened + window;
    // Windows are not ordered by time, so all are compared; with none open the result stays empty.
    if (!earliest || end < *earliest) earliest = end;
  }
  return earliest;
}

}  // namespace Decoyd
