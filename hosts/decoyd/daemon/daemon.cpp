#include "hosts/decoyd/daemon/daemon.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "hosts/decoyd/base/thread_priority.h"
#include "hosts/decoyd/hosting/event_record.h"

namespace Decoyd {
namespace {

// A decoy that is gone or holds other bytes; a decoy replaced by another
// file (renamed onto its path) is not: replanting would remove that file.
bool Damages(const Alert& alert) {
  if (alert.denied) return false;
  switch (alert.event.operation) {
    case FileOperation::kDelete:
    case FileOperation::kRenameFrom:
    case FileOperation::kWrite:
    case FileOperation::kCloseWrite:
      return true;
    default:
      return false;
  }
}

std::optional<AlertThrottle::Clock::time_point> Earliest(
    std::optional<AlertThrottle::Clock::time_point> a,
    std::optional<AlertThrottle::Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

int PollTimeout(const std::optional<AlertThrottle::Clock::time_point>& expiry) {
  if (!expiry) return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*expiry - AlertThrottle::Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

// Touches handled between two looks at the stop descriptors.
constexpr size_t kBatch = 1024;
// User names the event thread may take from the daemon's thread.
constexpr size_t kMaxKnownNames = 1024;
// How long StopEvents goes on handling touches that wait.
constexpr std::chrono::milliseconds kFinishTime{300};

bool Readable(const pollfd& polled) {
  return (polled.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace

Daemon::Daemon(ModuleHost& moduleHost, std::unique_ptr<EventSource> eventSource,
               AlertOutput& alertOutput, Settings daemonSettings)
    : host(moduleHost),
      source(std::move(eventSource)),
      sourceName(source->Name()),
      output(alertOutput),
      settings(std::move(daemonSettings)),
      screenOnEventThread(!ModuleHost::LogsEachEvent()),
      policy(settings.exclusions, settings.respond, settings.respondOnRead),
      throttle(settings.window, AlertThrottle::kDefaultCapacity, settings.alertCap),
      // Replanting writes every decoy again: at most once a second, whatever the window.
      heals(std::max<std::chrono::milliseconds>(settings.window, std::chrono::seconds(1))),
      touches(settings.touchCapacity) {}

Daemon::~Daemon() {
  StopEventThread();
}

bool Daemon::Watch(std::unique_ptr<DecoyTable> decoys, std::string& error) {
  if (!source->Watch(*decoys, skippedFolders, error)) return false;
  StartEventThread(std::move(decoys));
  return true;
}

bool Daemon::SwitchSource(std::unique_ptr<EventSource> fresh, std::unique_ptr<DecoyTable> decoys,
                          std::string& error) {
  std::vector<SkippedFolder> skipped;
  if (!fresh->Watch(*decoys, skipped, error)) return false;
  skippedFolders = std::move(skipped);
  // Both sources watch now. What the old one reported is handled with its
  // table; the new one's permission requests wait for its thread meanwhile.
  // The module has planted again by now and no longer lists the old
  // decoys, so a touch of one is alerted without asking it.
  tableReplaced = true;
  StopEvents();
  tableReplaced = false;
  source = std::move(fresh);
  sourceName = source->Name();
  StartEventThread(std::move(decoys));
  return true;
}

void Daemon::HoldScreening() {
  screeningHere.store(false);
  const std::lock_guard<std::mutex> wait(screening);
}

void Daemon::StartEventThread(std::unique_ptr<DecoyTable> decoys) {
  table = std::move(decoys);
  decoyByPath.clear();
  for (size_t i = 0; i < table->Decoys().size(); ++i) {
    decoyByPath[table->Decoys()[i].nativePath] = i;
  }
  screeningHere.store(screenOnEventThread);
  stopEvents.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  eventThread = std::thread([this] { EventLoop(); });
}

void Daemon::SetAlertListener(std::function<void(const Alert&)> alertListener) {
  const std::lock_guard<std::mutex> guard(raising);
  listener = std::move(alertListener);
}

void Daemon::EventLoop() {
  MakeThisThreadUrgent();
  std::vector<pollfd> polled{{stopEvents.Get(), POLLIN, 0}};
  for (int descriptor : source->Descriptors()) polled.push_back({descriptor, POLLIN, 0});
  for (;;) {
    const int ready = poll(polled.data(), static_cast<nfds_t>(polled.size()), -1);
    if (ready < 0 && errno != EINTR) return;
    const bool last = Readable(polled[0]);
    for (size_t i = 1; i < polled.size(); ++i) {
      // At the end every source is read once more, for what the kernel
      // queued before the stop.
      if (last || Readable(polled[i])) source->Drain(polled[i].fd, *this);
    }
    if (last) return;
  }
}

void Daemon::StopEventThread() {
  if (eventThread.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = write(stopEvents.Get(), &one, sizeof one);
    eventThread.join();
  }
  stopEvents.Reset();
}

TouchDecision Daemon::OnTouch(const FileEvent& event, bool asksPermission) {
  // Processes the host trusts touch decoys like any file; any other is
  // responded to here, before its open is answered.
  TouchPolicy::Verdict verdict = policy.Decide(event);
  if (verdict.excluded) return TouchDecision::kIgnore;
  TouchDecision decision = asksPermission ? TouchDecision::kDeny : TouchDecision::kAlert;
  if (settings.filter != nullptr) decision = settings.filter->Decide(event, asksPermission);
  if (decision == TouchDecision::kIgnore) return decision;
  // The queued copy lets go of the event's pidfd: thousands of waiting
  // touches must not hold thousands of descriptors, which the kernel needs
  // to hand over the next events.
  FileEvent queued = event;
  queued.pidfd.reset();
  drained.push_back(Touch{std::move(queued), asksPermission && decision == TouchDecision::kDeny,
                          std::move(verdict.response)});
  return decision;
}

void Daemon::OnOverflow() {
  overflowed.store(true);
  touches.Wake();
}

void Daemon::OnDrained() {
  if (drained.empty()) return;
  // Screened first, without the lock: the module's answer waits on nobody.
  std::vector<std::optional<Alert>> alerts(drained.size());
  std::unique_lock<std::mutex> screen(screening);
  const bool screened = screeningHere.load();
  if (screened) {
    for (size_t i = 0; i < drained.size(); ++i) {
      alerts[i] = AlertOf(drained[i]);
    }
  }
  screen.unlock();
  std::vector<Touch> forDaemon;
  {
    const std::lock_guard<std::mutex> guard(raising);
    for (size_t i = 0; i < drained.size(); ++i) {
      if (screened && !alerts[i]) continue;
      std::optional<Alert>& alert = alerts[i];
      if (alert && forDaemon.empty() && touchesForDaemon == 0) {
        if (!alert->event.process.known) {
          RaiseLocked(std::move(*alert));
          continue;
        }
        const auto name = knownNames.find(alert->event.process.userId);
        if (name != knownNames.end()) {
          alert->userName = name->second;
          RaiseLocked(std::move(*alert));
          continue;
        }
      }
      // A screened touch's event is its alert's now.
      forDaemon.push_back(
          alert ? Touch{std::move(alert->event), alert->denied, std::move(alert->response), true}
                : std::move(drained[i]));
    }
    HandLinesOver();
    touchesForDaemon += forDaemon.size();
    touchesForDaemon -= forDaemon.empty() ? 0 : touches.TryPushAll(forDaemon);
  }
  drained.clear();
}

void Daemon::Run(const std::vector<int>& stopDescriptors) {
  std::vector<pollfd> polled{{touches.WakeDescriptor(), POLLIN, 0}};
  for (int descriptor : stopDescriptors) polled.push_back({descriptor, POLLIN, 0});
  while (!stopRequested.load()) {
    // Touches still waiting from the last batch are handled without waiting.
    int timeout = 0;
    if (backlog.empty()) {
      const std::lock_guard<std::mutex> guard(raising);
      timeout =
          PollTimeout(Earliest(Earliest(throttle.NextExpiry(), heals.NextDue()), IncidentDue()));
    }
    const int ready = poll(polled.data(), static_cast<nfds_t>(polled.size()), timeout);
    if (ready < 0 && errno != EINTR) return;
    {
      const std::lock_guard<std::mutex> guard(raising);
      throttle.Expire(AlertThrottle::Clock::now(), std::chrono::system_clock::now(),
                      [this](const Alert& summary) { Emit(summary); });
      WriteIncidents(false);
      HandLinesOver();
    }
    HandleWaiting(kBatch);
    for (size_t i = 1; i < polled.size(); ++i) {
      if (Readable(polled[i])) return;
    }
    if (HealDue()) return;
  }
}

bool Daemon::HealDue() const {
  const std::lock_guard<std::mutex> guard(raising);
  const auto due = heals.NextDue();
  return due && *due <= HealSchedule::Clock::now();
}

std::vector<std::string> Daemon::TakeDueHeals() {
  const std::lock_guard<std::mutex> guard(raising);
  return heals.TakeDue(HealSchedule::Clock::now());
}

void Daemon::HandleWaiting(size_t limit) {
  if (backlog.empty()) {
    const uint64_t lost = touches.TakeAll(backlog);
    if (overflowed.exchange(false)) {
      ++kernelOverflows;
      {
        const std::lock_guard<std::mutex> guard(raising);
        lines.push_back(FormatLossLine(std::chrono::system_clock::now(), Loss::kKernelQueueOverflow,
                                       0, sourceName));
        HandLinesOver();
      }
      CheckEveryDecoy();
    }
    if (lost != 0) ReportLost(lost);
  }
  const size_t end = std::min(backlog.size(), handled + limit);
  while (handled < end && !stopRequested.load()) {
    Handle(backlog[handled++]);
    const std::lock_guard<std::mutex> guard(raising);
    --touchesForDaemon;
  }
  if (handled == backlog.size()) {
    backlog.clear();
    handled = 0;
  }
}

void Daemon::ReportLost(uint64_t count) {
  touchesLost += count;
  const std::lock_guard<std::mutex> guard(raising);
  lines.push_back(
      FormatLossLine(std::chrono::system_clock::now(), Loss::kAlertsDropped, count, sourceName));
  HandLinesOver();
}

std::optional<Alert> Daemon::AlertOf(Touch& touch) {
  Alert alert;
  alert.event = std::move(touch.event);
  alert.response = std::move(touch.response);
  if (touch.denied) {
    alert.event.operation = FileOperation::kOpen;
    alert.kind = QMT::Module::kEventKindQuery;
    alert.denied = true;
    return alert;
  }
  const auto decoy = decoyByPath.find(alert.event.path);
  if (decoy == decoyByPath.end()) return std::nullopt;
  alert.kind = EventKindOf(alert.event.operation);
  if (touch.screened || tableReplaced) return alert;
  const EventRecordBuffer record =
      EventRecordBuffer::Event(alert.kind, ++sequence, table->Decoys()[decoy->second].windowsPath);
  if (!host.Screen(record.Record())) return std::nullopt;
  return alert;
}

void Daemon::Handle(Touch& touch) {
  std::optional<Alert> alert = AlertOf(touch);
  if (alert) Raise(std::move(*alert));
}

void Daemon::CheckEveryDecoy() {
  for (size_t i = 0; i < table->Decoys().size(); ++i) {
    const std::optional<FileOperation> change = table->Change(i);
    if (!change) continue;
    Alert alert;
    alert.event.path = table->Decoys()[i].nativePath;
    alert.event.operation = *change;
    alert.kind = EventKindOf(*change);
    alert.foundByCheck = true;
    Raise(std::move(alert));
  }
}

void Daemon::StopEvents() {
  StopEventThread();
  // A stop asked of Run ends Run, not the handling of what still waits.
  stopRequested = false;
  // What waits is handled for a bounded time, so that stopping stays quick;
  // the rest is counted.
  const auto deadline = std::chrono::steady_clock::now() + kFinishTime;
  do {
    HandleWaiting(kBatch);
  } while (!backlog.empty() && std::chrono::steady_clock::now() < deadline);
  if (!backlog.empty()) ReportLost(backlog.size() - handled);
  backlog.clear();
  handled = 0;
  const std::lock_guard<std::mutex> guard(raising);
  touchesForDaemon = 0;
}

void Daemon::StopWatching() {
  StopEvents();
  source.reset();
  const std::lock_guard<std::mutex> guard(raising);
  throttle.Flush(std::chrono::system_clock::now(), [this](const Alert& summary) { Emit(summary); });
  WriteIncidents(true);
  HandLinesOver();
}

std::optional<AlertThrottle::Clock::time_point> Daemon::IncidentDue() const {
  // Ended incidents are looked for each second while a response is asked.
  if (settings.respond == ResponseAction::kNone) return std::nullopt;
  return AlertThrottle::Clock::now() + std::chrono::seconds(1);
}

void Daemon::WriteIncidents(bool all) {
  if (settings.respond == ResponseAction::kNone) return;
  const auto now = AlertThrottle::Clock::now();
  const bool window = all || now >= nextIncidentWindow;
  if (window) {
    nextIncidentWindow =
        now + std::max<std::chrono::milliseconds>(settings.window, std::chrono::seconds(1));
  }
  for (const IncidentSummary& incident : policy.TakeSummaries(window)) {
    lines.push_back(FormatIncidentLine(std::chrono::system_clock::now(), incident));
  }
}

void Daemon::Raise(Alert alert) {
  if (alert.event.process.known) alert.userName = userNames.Of(alert.event.process.userId);
  const std::lock_guard<std::mutex> guard(raising);
  if (alert.event.process.known) {
    if (knownNames.size() >= kMaxKnownNames) knownNames.clear();
    knownNames.emplace(alert.event.process.userId, alert.userName);
  }
  RaiseLocked(std::move(alert));
  HandLinesOver();
}

void Daemon::RaiseLocked(Alert alert) {
  alert.source = sourceName;
  alert.time = std::chrono::system_clock::now();
  const AlertThrottle::Clock::time_point now = AlertThrottle::Clock::now();
  throttle.Expire(now, alert.time, [this](const Alert& summary) { Emit(summary); });
  // The daemon's thread waits for the earliest window to end; windows all
  // last as long, so only the first one opened needs to tell it.
  const bool windowsWereOpen = throttle.NextExpiry().has_value();
  if (throttle.Admit(alert, now)) Emit(alert);
  bool wake = !windowsWereOpen && throttle.NextExpiry().has_value();
  if (settings.heal && Damages(alert)) {
    heals.Request(std::filesystem::path(alert.event.path).parent_path().string(), now);
    wake = true;
  }
  if (wake) touches.Wake();
}

void Daemon::Emit(const Alert& alert) {
  lines.push_back(FormatAlertLine(alert));
  if (listener) listener(alert);
}

void Daemon::HandLinesOver() {
  if (!lines.empty()) output.Write(lines);
}

}  // namespace Decoyd
