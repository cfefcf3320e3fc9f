// AlertThrottle: turns a stream of touches into alerts without a flood.
//
// The first touch of a decoy by one process (its pid and, where known, its
// identity, so that a later process given the same pid is another) with one
// action opens a window
// (its length is a setting; 0 disables throttling) and is an alert at once.
// Further touches with the same decoy, process and action inside the window
// are only counted; when the window ends with such repeats, one summary
// alert carries their count. Time is passed in, so the throttle is a pure
// state machine.
//
// Cost: each touch is one hash lookup; windows end in the order they
// opened (they all last as long), so expiry takes them from the front of a
// queue without looking at the others. At most `capacity` windows are open;
// past that a touch is an alert at once and opens no window, so memory stays
// bounded and nothing is lost.
//
// Past the windows, a cap bounds what one user or one executable can make
// decoyd write: in each cap window (kCapWindow) at most `cap` alerts are
// admitted per user (the process's user id, or "unknown") and per
// executable (its path, or "unknown"); the rest are counted, and when the
// cap window ends one alert per user or executable that went over says how
// many were not written (Alert::cappedBy). A flood by one user or program
// then costs at most `cap` lines a minute and one more, whatever the number
// of processes, and others' alerts still come. 0 (the default) disables
// the cap.
//
// Thread safety: none; owned by the daemon's event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "hosts/decoyd/alerts/alert.h"

namespace Decoyd {

class AlertThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::chrono::seconds kCapWindow{60};
  // A cap that bounds a flood to some tens of megabytes an hour per user.
  static constexpr size_t kSuggestedCap = 600;

  explicit AlertThrottle(std::chrono::milliseconds throttleWindow, size_t maxProcesses = 65536,
                         size_t alertCap = 0)
      : window(throttleWindow), capacity(maxProcesses), cap(alertCap) {}

  // True when `alert` is to be printed now; false when it was counted into an
  // open window. Call Expire with the same `now` first, so that a window that
  // has ended gives its summary before a new one opens.
  bool Admit(const Alert& alert, Clock::time_point now);
  // Hands every window that has ended by `now` and saw repeats to `emit` as a
  // summary alert (time `wallNow`), and forgets every ended window.
  void Expire(Clock::time_point now, std::chrono::system_clock::time_point wallNow,
              const std::function<void(const Alert&)>& emit);
  // The same for every open window, whether ended or not (at shutdown).
  void Flush(std::chrono::system_clock::time_point wallNow,
             const std::function<void(const Alert&)>& emit);
  // When the earliest open window ends, or the cap window when alerts were
  // withheld in it; empty when neither.
  std::optional<Clock::time_point> NextExpiry() const;

 private:
  using Key = std::tuple<std::string, pid_t, uint64_t, FileOperation, bool>;
  struct KeyHash {
    size_t operator()(const Key& key) const;
  };
  struct Window {
    Clock::time_point opened;
    Alert first;
    uint32_t touches = 1;
  };
  static Key KeyOf(const Alert& alert);
  static Alert SummaryOf(const Window& window, std::chrono::system_clock::time_point wallNow);
  // Drops entries of `order` whose window was replaced by a later one.
  void DropStale() const;
  // True when the cap lets `alert` be written (and counts it).
  bool UnderCap(const Alert& alert, Clock::time_point now);
  // Hands the count of what each user or executable had withheld to `emit`
  // and starts a new cap window.
  void EndCapWindow(std::chrono::system_clock::time_point wallNow,
                    const std::function<void(const Alert&)>& emit);

  std::chrono::milliseconds window;
  size_t capacity;
  size_t cap;
  struct Tally {
    size_t written = 0;
    uint32_t withheld = 0;
    Alert first;  // the first alert withheld
  };
  // Per user and per executable, in the cap window that opened at
  // `capOpened` (empty before the first alert).
  std::unordered_map<std::string, Tally> byUser;
  std::unordered_map<std::string, Tally> byExecutable;
  std::optional<Clock::time_point> capOpened;
  std::chrono::system_clock::time_point capOpenedWall;
  bool withheld = false;
  std::unordered_map<Key, Window, KeyHash> windows;
  // The open windows' keys, oldest first, with when each opened; an entry
  // whose window has since been replaced is stale and skipped.
  mutable std::deque<std::pair<Key, Clock::time_point>> order;
};

}  // namespace Decoyd
