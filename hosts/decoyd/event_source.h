// EventSource: a kernel interface that reports file events in watched
// folders (fanotify or inotify), read from descriptors the caller polls.
//
// A source reports the operations on the entries of each watched folder
// (not below it). Events caused by this process are never reported, where
// the interface names the process; a source that cannot tell the process
// leaves FileEvent::pid at 0.
//
// Ownership: the source owns its descriptors and closes them when
// destroyed; after destruction nothing more is reported, so closing the
// source before removing decoys keeps the removal silent.
// Thread safety: one thread uses a source.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "file_event.h"

namespace Decoyd {

class EventHandler {
 public:
  virtual void OnFileEvent(const FileEvent& event) = 0;
  // Asked before an open completes (only with blocking); false denies it.
  virtual bool AllowOpen(const FileEvent& event) = 0;

 protected:
  ~EventHandler() = default;
};

class EventSource {
 public:
  virtual ~EventSource() = default;
  // "fanotify" or "inotify".
  virtual const char* Name() const = 0;
  // True when the source knows which process caused an event.
  virtual bool KnowsProcess() const = 0;
  // Starts watching the entries of `folder` (native path). False with a
  // message for the person running decoyd.
  virtual bool WatchFolder(const std::string& folder, std::string& error) = 0;
  // The descriptors to poll for input.
  virtual std::vector<int> Descriptors() const = 0;
  // Reads every event ready on `descriptor` and hands each to `handler`.
  virtual void Drain(int descriptor, EventHandler& handler) = 0;
};

// A fanotify source; null with `error` set when this process may not use
// fanotify (it needs CAP_SYS_ADMIN). With `block`, opens of watched files
// are asked of the handler first.
std::unique_ptr<EventSource> CreateFanotifySource(bool block, std::string& error);
// An inotify source; null with `error` set when no inotify instance can be
// created.
std::unique_ptr<EventSource> CreateInotifySource(std::string& error);

}  // namespace Decoyd
