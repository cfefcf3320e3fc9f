/*
 * Decides which alerts are written one by one and which are only counted. Admit folds repeats of
 * one key into the window its first alert opened, and passes what is left through UnderCap, which
 * limits alerts per user and per executable. Withheld counts come out later as summary alerts,
 * through the callback given to Expire or Flush; NextExpiry gives the time at which Expire next
 * has something to do. `windows` holds the state by key, while `order` lists the same windows
 * oldest first.
 */
#include "hosts/decoyd/alerts/alert_throttle.h"

namespace Decoyd {

size_t AlertThrottle::KeyHash::operator()(const Key& key) const {
  size_t hash = std::hash<std::string>()(std::get<0>(key));
  hash ^= std::hash<pid_t>()(std::get<1>(key)) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
  hash ^=
      std::hash<uint64_t>()(std::get<2>(key)) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
  // Packs both fields into one number, `denied` in the lowest bit: operation 3 gives 7 when
  // denied, 6 when not.
  hash ^= (static_cast<size_t>(std::get<3>(key)) << 1) | (std::get<4>(key) ? 1 : 0);
  return hash;
}

AlertThrottle::Key AlertThrottle::KeyOf(const Alert& alert) {
  return {alert.event.path, alert.event.pid, alert.event.processIdentity, alert.event.operation,
          alert.denied};
}

Alert AlertThrottle::SummaryOf(const Window& window,
                               std::chrono::system_clock::time_point wallNow) {
  Alert summary = window.first;
  summary.summary = true;
  // Includes the first touch, which was already written: touches at 0, 3 and 9 s of a 10 s window
  // give 3.
  summary.count = window.touches;
  summary.start = window.first.time;
  summary.time = wallNow;
  return summary;
}

namespace {

// Alerts without a known process share one tally, so together they use up a single cap.
std::string UserKeyOf(const Alert& alert) {
  return alert.event.process.known ? std::to_string(alert.event.process.userId) : "unknown";
}

std::string ExecutableKeyOf(const Alert& alert) {
  return alert.event.executable.empty() ? "unknown" : alert.event.executable;
}

}  // namespace

bool AlertThrottle::UnderCap(const Alert& alert, Clock::time_point now) {
  if (cap == 0) return true;
  if (!capOpened) {
    capOpened = now;
    capOpenedWall = alert.time;
  }
  Tally& user = byUser[UserKeyOf(alert)];
  Tally& executable = byExecutable[ExecutableKeyOf(alert)];
  // Both tallies must have room before either is raised, so a withheld alert uses up no allowance.
  // With cap 2, a user's third alert leaves `written` at 2 and sets `withheld` to 1.
  if (user.written < cap && executable.written < cap) {
    ++user.written;
    ++executable.written;
    return true;
  }
  // Counted once, against the user when the user is over the cap.
  Tally& over = user.written >= cap ? user : executable;
  if (over.withheld++ == 0) over.first = alert;
  withheld = true;
  return false;
}

void AlertThrottle::EndCapWindow(std::chrono::system_clock::time_point wallNow,
                                 const std::function<void(const Alert&)>& emit) {
  const auto report = [&](std::unordered_map<std::string, Tally>& tallies, CapKind kind) {
    for (auto& [key, tally] : tallies) {
      if (tally.withheld == 0) continue;
      Alert capped = tally.first;
      capped.cappedBy = kind;
      capped.cap = static_cast<uint32_t>(cap);
      capped.summary = true;
      capped.count = tally.withheld;
      // The start is when the cap window opened, not the time of the first withheld alert.
      capped.start = capOpenedWall;
      capped.time = wallNow;
      emit(capped);
    }
    tallies.clear();
  };
  report(byUser, CapKind::kUser);
  report(byExecutable, CapKind::kExecutable);
  capOpened.reset();
  withheld = false;
}

bool AlertThrottle::Admit(const Alert& alert, Clock::time_point now) {
  // A touch the response acted on is always told: it starts or continues
  // an incident, and a job acted on cannot touch again until it runs again.
  if (alert.response && alert.response->done) return true;
  if (window.count() == 0) return UnderCap(alert, now);
  Key key = KeyOf(alert);
  const auto found = windows.find(key);
  if (found != windows.end() && now - found->second.opened < window) {
    ++found->second.touches;
    return false;
  }
  // With `capacity` windows open, a new key gets none: its repeats are not folded, only capped,
  // and memory stays bounded.
  if (found == windows.end() && windows.size() >= capacity) return UnderCap(alert, now);
  // A withheld alert opens no window, so its repeats come back here and are counted by the cap
  // too.
  if (!UnderCap(alert, now)) return false;
  // The key is copied here before the next line moves it away.
  order.emplace_back(key, now);
  windows.insert_or_assign(std::move(key), Window{now, alert, 1});
  return true;
}

// Reopening a window for a key leaves its older entry in `order`; the differing open time gives it
// away. Afterwards the front, if any, names a window in `windows`, so callers use `found`
// unchecked.
void AlertThrottle::DropStale() const {
  while (!order.empty()) {
    const auto found = windows.find(order.front().first);
    if (found != windows.end() && found->second.opened == order.front().second) return;
    order.pop_front();
  }
}

void AlertThrottle::Expire(Clock::time_point now, std::chrono::system_clock::time_point wallNow,
                           const std::function<void(const Alert&)>& emit) {
  if (capOpened && now - *capOpened >= kCapWindow) EndCapWindow(wallNow, emit);
  for (DropStale(); !order.empty(); DropStale()) {
    const auto found = windows.find(order.front().first);
    // All windows last equally long, so once the oldest is still open, the later ones are too.
    if (now - found->second.opened < window) return;
    if (found->second.touches > 1) emit(SummaryOf(found->second, wallNow));
    windows.erase(found);
    order.pop_front();
  }
}

void AlertThrottle::Flush(std::chrono::system_clock::time_point wallNow,
                          const std::function<void(const Alert&)>& emit) {
  EndCapWindow(wallNow, emit);
  for (DropStale(); !order.empty(); DropStale()) {
    const auto found = windows.find(order.front().first);
    if (found->second.touches > 1) emit(SummaryOf(found->second, wallNow));
    windows.erase(found);
    order.pop_front();
  }
}

std::optional<AlertThrottle::Clock::time_point> AlertThrottle::NextExpiry() const {
  DropStale();
  std::optional<Clock::time_point> next;
  if (!order.empty()) next = order.front().second + window;
  // The cap window's end matters here only when it has withheld alerts to report.
  if (withheld && capOpened && (!next || *capOpened + kCapWindow < *next)) {
    next = *capOpened + kCapWindow;
  }
  return next;
}

}  // namespace Decoyd
