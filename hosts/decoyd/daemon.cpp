/*
 * Runs a single-threaded loop that turns file activity around decoys into alert lines. Run polls
 * the stop descriptors and the event source, and the source calls back into OnFileEvent or
 * AllowOpen while it is drained. Both convert the native path to its Windows form, ask the module
 * about it, and pass a reported touch to Raise, which filters and throttles before Emit writes.
 * WatchRegisteredFolders uses the source, so after Finish has released it, ReplaceSource must
 * supply another first.
 */
#include "daemon.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "event_record.h"
#include "korvane/path.h"
#include "registry_view.h"

namespace Decoyd {
namespace {

// The Windows form of a native path, as the module names files; empty when
// no drive root holds the path.
std::string WindowsPathOf(const std::string& nativePath) {
  Korvane::Utils::String windows;
  if (!Korvane::OS::Path::ToWindowsPath(nativePath.c_str(), windows)) return {};
  return windows.GetText();
}

int PollTimeout(const std::optional<AlertThrottle::Clock::time_point>& expiry) {
  if (!expiry) return -1;
  // Rounds up so that 0.4 ms left waits 1 ms; rounding down would give 0 and spin until the window
  // ends.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*expiry - AlertThrottle::Clock::now());
  // An expiry already past gives 0, because a negative timeout would make poll wait forever.
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

}  // namespace

// The throttle reads this->settings because the parameter of that name is already moved from; the
// member must stay declared before throttle.
Daemon::Daemon(ModuleHost& host, std::unique_ptr<EventSource> source, AlertOutput& output,
               Settings settings)
    : host(host),
      source(std::move(source)),
      output(output),
      settings(std::move(settings)),
      throttle(this->settings.window) {}

bool Daemon::WatchRegisteredFolders(std::string& error) {
  std::vector<RegisteredFolder> folders;
  if (!ReadRegistry(folders, error)) return false;
  // A set, so decoys /a/x and /a/y count as two decoys but one watched folder.
  std::set<std::string> watch;
  decoysWatched = 0;
  for (const RegisteredFolder& folder : folders) {
    for (const RegisteredDecoy& decoy : folder.decoys) {
      if (!decoy.OnDisk()) continue;
      ++decoysWatched;
      watch.insert(std::filesystem::path(decoy.nativePath).parent_path().string());
    }
  }
  for (const std::string& folder : watch) {
    if (!source->WatchFolder(folder, error)) return false;
  }
  foldersWatched = watch.size();
  return true;
}

void Daemon::SetAlertListener(std::function<void(const Alert&)> alertListener) {
  listener = std::move(alertListener);
}

void Daemon::Run(const std::vector<int>& stopDescriptors) {
  std::vector<pollfd> polled;
  for (int descriptor : stopDescriptors) polled.push_back({descriptor, POLLIN, 0});
  const size_t firstSource = polled.size();
  for (int descriptor : source->Descriptors()) polled.push_back({descriptor, POLLIN, 0});

  while (!stopRequested) {
    const int ready =
        poll(polled.data(), static_cast<nfds_t>(polled.size()), PollTimeout(throttle.NextExpiry()));
    // An interrupted poll goes on to expire windows, and the ready > 0 test below then skips the
    // descriptors.
    if (ready < 0 && errno != EINTR) return;
    throttle.Expire(AlertThrottle::Clock::now(), std::chrono::system_clock::now(),
                    [this](const Alert& summary) { Emit(summary); });
    for (size_t i = 0; i < polled.size() && ready > 0; ++i) {
      if ((polled[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (i < firstSource) {
        // Events already queued happened before the stop (a signal, or the
        // exit of a watched process): they are still handed on.
        for (size_t s = firstSource; s < polled.size() && !stopRequested; ++s) {
          source->Drain(polled[s].fd, *this);
        }
        return;
      }
      source->Drain(polled[i].fd, *this);
      // The alert listener may have asked for a stop during the drain.
      if (stopRequested) return;
    }
  }
}

void Daemon::Finish() {
  source.reset();
  // Emit needs no source, so summaries can still be written after it is closed.
  throttle.Flush(std::chrono::system_clock::now(), [this](const Alert& summary) { Emit(summary); });
}

void Daemon::ReplaceSource(std::unique_ptr<EventSource> fresh) {
  source = std::move(fresh);
}

void Daemon::OnFileEvent(const FileEvent& event) {
  const std::string windowsPath = WindowsPathOf(event.path);
  if (windowsPath.empty()) return;
  const uint32_t kind = EventKindOf(event.operation);
  // The number is used up even when the module reports nothing.
  const EventRecordBuffer record = EventRecordBuffer::Event(kind, ++sequence, windowsPath);
  if (!host.Screen(record.Record())) return;
  Alert alert;
  alert.event = event;
  alert.kind = kind;
  Raise(std::move(alert));
}

bool Daemon::AllowOpen(const FileEvent& event) {
  // Programs the host trusts open decoys like any file.
  if (Ignored(event.executable)) return true;
  const std::string windowsPath = WindowsPathOf(event.path);
  if (windowsPath.empty()) return true;
  uint32_t verdict = 0;
  const EventRecordBuffer record = EventRecordBuffer::Query(windowsPath, &verdict);
  // Denies only when the query succeeds and sets the verdict to exactly 1; any other outcome lets
  // the open through.
  if (!host.Query(record.Record()) || verdict != 1) return true;
  Alert alert;
  alert.event = event;
  alert.event.operation = FileOperation::kOpen;
  alert.kind = QMT::Module::kEventKindQuery;
  alert.denied = true;
  Raise(std::move(alert));
  return false;
}

bool Daemon::Ignored(const std::string& executable) const {
  // An unknown program is never ignored, even if the list holds an empty entry.
  if (executable.empty()) return false;
  return std::find(settings.ignoredExecutables.begin(), settings.ignoredExecutables.end(),
                   executable) != settings.ignoredExecutables.end();
}

void Daemon::Raise(Alert alert) {
  // Comes before the throttle, so ignored programs open no window.
  if (Ignored(alert.event.executable)) return;
  alert.source = source->Name();
  alert.time = std::chrono::system_clock::now();
  const AlertThrottle::Clock::time_point now = AlertThrottle::Clock::now();
  // Ended windows are summarised before Admit judges this alert.
  throttle.Expire(now, alert.time, [this](const Alert& summary) { Emit(summary); });
  if (throttle.Admit(alert, now)) Emit(alert);
}

void Daemon::Emit(const Alert& alert) {
  output.Write(FormatAlertLine(alert));
  if (listener) listener(alert);
}

}  // namespace Decoyd
