// Daemon: the event loop of decoyd. It watches the folders the registry
// lists, turns each file event into an event record for the module, and
// turns every touch the module reports into an alert line (throttled, and
// skipped for ignored programs). With blocking, an open of a file the
// module's kind-405 verdict names as a decoy is denied and alerted.
//
// Ownership: borrows the module host and the alert output; owns the event
// source, which it closes in `Finish` (before the caller removes decoys, so
// that the removal raises no alert).
// Thread safety: one thread runs the loop; `RequestStop` may be called from
// the alert listener (the same thread).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "alert.h"
#include "alert_output.h"
#include "alert_throttle.h"
#include "event_source.h"
#include "module_host.h"

namespace Decoyd {

class Daemon final : public EventHandler {
 public:
  struct Settings {
    std::chrono::milliseconds window{10000};
    std::vector<std::string> ignoredExecutables;
  };

  Daemon(ModuleHost& host, std::unique_ptr<EventSource> source, AlertOutput& output,
         Settings settings);
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Watches the folder of every decoy the registry lists that is on disk.
  // False with `error` set when the registry cannot be read or a folder
  // cannot be watched.
  bool WatchRegisteredFolders(std::string& error);
  size_t FoldersWatched() const { return foldersWatched; }
  size_t DecoysWatched() const { return decoysWatched; }
  const char* SourceName() const { return source->Name(); }

  // Called with every alert line's contents after it was written.
  void SetAlertListener(std::function<void(const Alert&)> listener);

  // Runs until one of `stopDescriptors` becomes readable or `RequestStop`.
  void Run(const std::vector<int>& stopDescriptors);
  void RequestStop() { stopRequested = true; }

  // Closes the event source and writes the summaries of open windows.
  void Finish();
  // After Finish: takes `fresh` as the event source, for the decoys of a new
  // Configure, which WatchRegisteredFolders then watches.
  void ReplaceSource(std::unique_ptr<EventSource> fresh);

  // EventHandler
  void OnFileEvent(const FileEvent& event) override;
  bool AllowOpen(const FileEvent& event) override;

 private:
  void Raise(Alert alert);
  void Emit(const Alert& alert);
  bool Ignored(const std::string& executable) const;

  ModuleHost& host;
  std::unique_ptr<EventSource> source;
  AlertOutput& output;
  Settings settings;
  AlertThrottle throttle;
  std::function<void(const Alert&)> listener;
  uint64_t sequence = 0;
  size_t foldersWatched = 0;
  size_t decoysWatched = 0;
  bool stopRequested = false;
};

}  // namespace Decoyd
