// Daemon: the event path of decoyd. It watches the decoys the registry
// lists, turns each touch into an event record for the module, and turns
// every touch the module reports into an alert line (throttled). With
// blocking, an open of a decoy is denied and alerted.
//
// Two threads share the work, and the AlertOutput writes the lines on a
// third. The event thread reads the kernel's events and answers permission
// requests; then, for each batch it read (after every answer of the batch
// went out), it screens the batch's touches with the module, throttles and
// formats their alerts and hands the lines to the output at once, which
// wakes the writer once per batch. It does nothing that can block: no
// output, no file I/O but reading the toucher's /proc entry, and no lock
// held by anyone who waits. Screening there is safe because the module's
// screening only looks up its registry in memory, and the module is never
// configured (planting, which opens decoys under decoyd's own marks) while
// the event thread screens: `HoldScreening` comes first, until the next
// Watch or SwitchSource; decoyd's own events are allowed by pid without a
// look at the module anyway. Two things the event thread leaves to the
// daemon's thread (the one that calls Run), through a bounded queue (a touch
// that finds it full is counted, and one alert line says how many were
// lost): a touch by a user whose name is not known yet (resolving it may
// ask a directory service), with every touch after it until the queue is
// empty again, so that lines keep their order; and, when the module prints
// a line per event (-v, which may wait on standard error), the screening of
// every touch. The daemon's thread also ends throttle windows, checks every
// decoy after a kernel queue overflow and reports losses. So decoyd's own
// file accesses (planting, the rules, the registry, the alert file) never
// wait on its own marks, and a stalled reader of the alerts holds up nobody.
//
// The decision seam: for each touch of a decoy, before a permission request
// is answered, the event thread asks the TouchFilter of the settings (when
// one is set) what to do: report, deny (a permission request), or ignore.
// Before the filter, the touch policy ignores excluded processes (a program
// only when its executable was confirmed for the process) and, with a
// response, acts on the process; the record of what it did travels with the
// touch to the alert line. With healing, a deleted, renamed or rewritten
// decoy makes `Run` return with `HealDue` true, so that the caller plants
// the decoys again.
//
// A kernel queue overflow becomes an alert line, followed by a check of
// every decoy (present, same identity, same size and modification time)
// that alerts each one changed.
//
// Ownership: borrows the module host, the alert output and the filter; owns
// the event source and the table of watched decoys. `StopWatching` stops the
// event thread and closes the source (before the caller removes decoys, so
// that the removal raises no alert). `SwitchSource` watches a new table with
// a new source before it lets the old one go, so that a replanting leaves
// no decoy that is on disk unwatched.
// Thread safety: all public calls from one thread (the daemon's), but
// `RequestStop`, which may be called from any thread. The alert listener is
// called on the thread that raised the alert (the event thread, mostly),
// with the daemon's alert lock held: it must return quickly, and may call
// RequestStop.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "hosts/decoyd/alerts/alert.h"
#include "hosts/decoyd/alerts/alert_output.h"
#include "hosts/decoyd/alerts/alert_throttle.h"
#include "hosts/decoyd/base/bounded_queue.h"
#include "hosts/decoyd/daemon/heal_schedule.h"
#include "hosts/decoyd/events/decoy_table.h"
#include "hosts/decoyd/events/event_source.h"
#include "hosts/decoyd/events/process_details.h"
#include "hosts/decoyd/hosting/module_host.h"
#include "hosts/decoyd/respond/exclusions.h"
#include "hosts/decoyd/respond/touch_policy.h"

#include "hosts/decoyd/base/descriptor.h"

namespace Decoyd {

// Decides, on the event thread, what becomes of one touch of a decoy, and
// may act on the process that touched it before its open is answered (it
// still waits then). Must return quickly and never block: no output, no
// waiting on locks held by other threads, no file I/O that a mark of this
// process may hold up. `asksPermission` as in EventHandler::OnTouch.
class TouchFilter {
 public:
  virtual TouchDecision Decide(const FileEvent& event, bool asksPermission) = 0;

 protected:
  ~TouchFilter() = default;
};

class Daemon final : private EventHandler {
 public:
  struct Settings {
    std::chrono::milliseconds window{10000};
    bool block = false;  // deny the opens of decoys
    Exclusions exclusions;
    ResponseAction respond = ResponseAction::kNone;
    bool respondOnRead = false;  // respond to read-only touches too
    bool heal = false;
    TouchFilter* filter = nullptr;  // borrowed; null: report everything, deny what asks
    size_t touchCapacity = 65536;   // touches waiting for the daemon's thread
    size_t alertCap = 0;            // alerts per user and per executable a minute; 0: no cap
  };

  Daemon(ModuleHost& host, std::unique_ptr<EventSource> source, AlertOutput& output,
         Settings settings);
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Watches the decoys of `decoys` (see DecoyTable::FromRegistry) and the
  // folders holding them with the source given at construction, and starts
  // the event thread. A folder the source cannot watch is skipped (see
  // EventSource::Watch and SkippedFolders). False with `error` set when no
  // folder can be watched.
  bool Watch(std::unique_ptr<DecoyTable> decoys, std::string& error);
  // Watches `decoys` with `fresh`, then stops the current source (handling
  // what it reported) and runs the event thread on the new one: the old
  // marks stay until the new ones are in place. False with `error` set,
  // and the current source still watching, when `fresh` cannot watch them.
  bool SwitchSource(std::unique_ptr<EventSource> fresh, std::unique_ptr<DecoyTable> decoys,
                    std::string& error);
  // Before the module is configured again while decoys are watched: from
  // now until the next Watch or SwitchSource, touches are screened on the
  // daemon's thread, so that the event thread never calls the module while
  // it plants. Returns once a screening under way on the event thread is
  // over (a lookup in memory).
  void HoldScreening();
  // Before the module removes the decoys watched now and plants new ones
  // (true), and once it is done (false): see EventSource::MarkPlanting.
  void MarkPlanting(bool underway) { source->MarkPlanting(underway); }
  // The folders the latest Watch or SwitchSource skipped, whose decoys no
  // event reports.
  const std::vector<SkippedFolder>& SkippedFolders() const { return skippedFolders; }
  // The decoys being watched (and those of the skipped folders).
  const DecoyTable& Table() const { return *table; }
  size_t FoldersWatched() const { return table->Folders().size(); }
  size_t DecoysWatched() const { return table->DecoysOnDisk(); }
  const char* SourceName() const { return sourceName; }
  // Touches lost because the daemon's queue was full, and kernel queue
  // overflows, since the start.
  uint64_t TouchesLost() const { return touchesLost.load(); }
  uint64_t KernelOverflows() const { return kernelOverflows.load(); }

  // Called with every alert line's contents after it was queued for output
  // (see the thread safety note above).
  void SetAlertListener(std::function<void(const Alert&)> listener);

  // Runs until one of `stopDescriptors` becomes readable, `RequestStop`, or
  // a replanting is due (`HealDue`).
  void Run(const std::vector<int>& stopDescriptors);
  void RequestStop() {
    stopRequested.store(true);
    touches.Wake();
  }

  // Stops the event thread (after it read what the kernel had queued),
  // handles the touches still waiting, closes the event source and writes
  // the summaries of open windows. SwitchSource may follow.
  void StopWatching();

  // True when a damaged decoy's folder is due for a replanting.
  bool HealDue() const;
  // The folders due, which count as replanted from now.
  std::vector<std::string> TakeDueHeals();

 private:
  struct Touch {
    FileEvent event;
    bool denied = false;
    std::optional<ResponseResult> response;  // what the touch policy did
    bool screened = false;                   // the module reported it already
  };

  // EventHandler, on the event thread.
  TouchDecision OnTouch(const FileEvent& event, bool asksPermission) override;
  void OnOverflow() override;
  void OnDrained() override;
  void EventLoop();
  // Takes `decoys` as the watched table and starts the event thread.
  void StartEventThread(std::unique_ptr<DecoyTable> decoys);
  void StopEventThread();
  // StopEventThread, then handles for a bounded time what the thread queued.
  void StopEvents();

  // On the thread that screens (the event thread, or the daemon's with -v).
  // The alert `touch` gives: screened by the module unless `touch.screened`
  // or the module planted again since (a denied open is not screened);
  // empty when the module does not report it. Takes the event and the
  // response out of `touch`, which is spent then.
  std::optional<Alert> AlertOf(Touch& touch);

  // With `raising` held, on either thread.
  void RaiseLocked(Alert alert);
  void Emit(const Alert& alert);
  void HandLinesOver();

  // On the daemon's thread.
  // Handles at most `limit` waiting touches (taking new ones when none is
  // left from before).
  void HandleWaiting(size_t limit);
  void ReportLost(uint64_t count);
  void Handle(Touch& touch);
  void CheckEveryDecoy();
  // Queues the summary line of every incident that ended, and of every one
  // still held when its window is due or `all`; `raising` is held.
  void WriteIncidents(bool all);
  std::optional<AlertThrottle::Clock::time_point> IncidentDue() const;
  // Names the user (which may wait), then raises.
  void Raise(Alert alert);

  ModuleHost& host;
  std::unique_ptr<EventSource> source;
  const char* sourceName;
  AlertOutput& output;
  const Settings settings;
  const bool screenOnEventThread;
  std::unique_ptr<DecoyTable> table = std::make_unique<DecoyTable>();  // what `source` watches
  std::vector<SkippedFolder> skippedFolders;
  std::unordered_map<std::string, size_t> decoyByPath;
  TouchPolicy policy;
  UserNames userNames;    // the daemon's thread's
  uint64_t sequence = 0;  // of the thread that screens
  std::atomic<bool> stopRequested{false};
  AlertThrottle::Clock::time_point nextIncidentWindow{};  // under `raising`
  std::atomic<bool> tableReplaced{false};  // the module planted again since `table` was read
  // Whether the event thread screens now; held by it while it does.
  std::atomic<bool> screeningHere{false};
  std::mutex screening;
  // Touches lost because the daemon's queue was full, and kernel queue
  // overflows, since the start; read by the metrics from the main thread.
  std::atomic<uint64_t> touchesLost{0};
  std::atomic<uint64_t> kernelOverflows{0};

  // Guards what both threads raise alerts with. Held only to throttle,
  // format and queue lines, never while anything waits.
  mutable std::mutex raising;
  AlertThrottle throttle;
  HealSchedule heals;
  std::function<void(const Alert&)> listener;
  std::unordered_map<uid_t, std::string> knownNames;  // resolved by the daemon's thread
  std::vector<std::string> lines;  // raised, handed to the output by HandLinesOver
  size_t touchesForDaemon = 0;     // queued for the daemon's thread, not yet handled

  std::vector<Touch> drained;  // the event thread's current batch
  BoundedQueue<Touch> touches;
  std::vector<Touch> backlog;  // taken from `touches`, handled up to `handled`
  size_t handled = 0;
  std::atomic<bool> overflowed{false};
  Descriptor stopEvents;  // eventfd that ends the event thread
  std::thread eventThread;
};

}  // namespace Decoyd
