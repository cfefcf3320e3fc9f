// EventSource: a kernel interface that reports touches of decoys (fanotify
// or inotify), read from descriptors the caller polls.
//
// A source watches what a DecoyTable lists: the decoy files themselves for
// opens, reads, writes, closes after writing and attribute changes (fanotify
// takes each open of a decoy as a permission request, answered at once
// unless blocking), and the folders holding
// them only for entry events (deletion and renaming of a decoy, a file
// renamed onto a decoy's name, renaming of the folder itself). Ordinary
// files in those folders generate no event at all. What the kernel reports
// is mapped back to the registered decoy by identity (inode, file handle,
// watch), so FileEvent::path is the registered path, and FileEvent::realPath
// says where the kernel saw the file when that differs.
//
// Events caused by this process are never reported (and its own opens are
// allowed at once), where the interface names the process; a source that
// cannot tell the process leaves FileEvent::pid at 0. The executable is
// learnt when the event is read, and only for touches of decoys.
//
// Ownership: the source owns its descriptors and closes them when
// destroyed; after destruction nothing more is reported (open permission
// requests still waiting are allowed by the kernel), so destroying the
// source before removing decoys keeps the removal silent.
// Thread safety: Watch is called once, before the source is handed to the
// one thread that calls Drain; Name and KnowsProcess from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hosts/decoyd/events/decoy_table.h"
#include "hosts/decoyd/events/file_event.h"

namespace Decoyd {

// What the event thread does with one touch of a decoy.
enum class TouchDecision {
  kAlert,   // report it (and, for an open that asks, allow it)
  kDeny,    // report it and deny the open that asks (only for a permission request)
  kIgnore,  // neither report it nor deny anything
};

// Called by a source from the thread that drains it. Every call must return
// quickly and never block: it runs while the process that touched a decoy
// may be waiting for its open to be answered.
class EventHandler {
 public:
  // One operation on a decoy. `asksPermission` is true when the process
  // waits for this answer (an open under blocking); kDeny is honoured then.
  virtual TouchDecision OnTouch(const FileEvent& event, bool asksPermission) = 0;
  // The kernel's queue overflowed: events were lost.
  virtual void OnOverflow() = 0;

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
  // Starts watching every decoy of `table` and the folders holding them;
  // `table` must outlive the source. False with a message for the person
  // running decoyd when one cannot be watched.
  virtual bool Watch(const DecoyTable& table, std::string& error) = 0;
  // The descriptors to poll for input.
  virtual std::vector<int> Descriptors() const = 0;
  // Reads every event ready on `descriptor` and hands each to `handler`.
  virtual void Drain(int descriptor, EventHandler& handler) = 0;
};

// A fanotify source; null with `error` set when this process may not use
// fanotify (it needs CAP_SYS_ADMIN). With `block`, opens of decoys are asked
// of the handler first. The kernel queue is unlimited, and each event names
// its process by a pidfd, where the kernel offers it.
std::unique_ptr<EventSource> CreateFanotifySource(bool block, std::string& error);
// An inotify source; null with `error` set when no inotify instance can be
// created.
std::unique_ptr<EventSource> CreateInotifySource(std::string& error);

}  // namespace Decoyd
