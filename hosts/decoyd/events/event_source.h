// EventSource: a kernel interface that reports touches of decoys (fanotify
// or inotify), read from descriptors the caller polls.
//
// A source watches what a DecoyTable lists: the decoy files themselves for
// opens, reads, writes, closes after writing and attribute changes (fanotify
// takes each open of a decoy as a permission request, answered at once
// unless blocking), and the folders holding
// them only for entry events (deletion and renaming of a decoy, a file
// renamed onto a decoy's name, renaming of the folder itself). Ordinary
// files in those folders generate no event at all (but while a replanting
// runs, see WatchNewFiles and MarkPlanting). What the kernel reports
// is mapped back to the registered decoy by identity (inode, file handle,
// watch), so FileEvent::path is the registered path, and FileEvent::realPath
// says where the kernel saw the file when that differs.
//
// Events caused by this process are never reported (and its own opens are
// allowed at once), where the interface names the process; a source that
// cannot tell the process leaves FileEvent::pid at 0 and tells the module's
// own removals and creations during a replanting by what they are (see
// MarkPlanting). The executable is
// learnt when the event is read, and only for touches of decoys.
//
// Ownership: the source owns its descriptors and closes them when
// destroyed; after destruction nothing more is reported (open permission
// requests still waiting are allowed by the kernel), so destroying the
// source before removing decoys keeps the removal silent.
// Thread safety: WatchNewFiles and Watch are called once each, before the
// source is handed to the one thread that calls Drain; Name, KnowsProcess
// and MarkPlanting from any thread.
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
  // The events of one batch (one Drain) were all handed over and every
  // permission request among them answered: work no answer waits for (and
  // one wake-up of another thread for the whole batch) belongs here.
  virtual void OnDrained() = 0;

 protected:
  ~EventHandler() = default;
};

// A folder a source could not watch, and why, for the person running decoyd.
struct SkippedFolder {
  std::string path;  // as WatchedFolder::nativePath
  std::string reason;
};

class EventSource {
 public:
  virtual ~EventSource() = default;
  // "fanotify" or "inotify".
  virtual const char* Name() const = 0;
  // True when the source knows which process caused an event.
  virtual bool KnowsProcess() const = 0;
  // Starts watching every decoy of `table` and the folders holding them;
  // `table` must outlive the source. A folder that cannot be watched (on a
  // file system the interface cannot watch, or gone or changed while it was
  // being watched) is skipped, together with its decoys, and listed with
  // the reason in `skippedFolders` (so that the caller can say so and
  // remove their decoys). False with a message for the person running
  // decoyd only when the failure concerns every folder.
  virtual bool Watch(const DecoyTable& table, std::vector<SkippedFolder>& skippedFolders,
                     std::string& error) = 0;
  // Called before the planting that this source's Watch follows, with every
  // folder the planting may write to (those watched until then and those
  // the rules name): from now until Watch, opens, reads and writes of any
  // file in them, and deletions and renamings of their entries, are queued
  // (without waiting for an answer), so that a decoy planted meanwhile and
  // touched before Watch is reported once the caller drains the source with
  // Watch's table (see DecoyTable for a decoy gone by then). Watch ends
  // this for the folders it watches and forgets the others.
  virtual void WatchNewFiles(const std::vector<std::string>& folders) = 0;
  // Called with true just before the module removes the decoys and plants
  // new ones, and with false once it is done, on the source watching the
  // old decoys and (false only) on the one that WatchNewFiles prepared. A
  // source that names the process needs nothing of this. One that cannot
  // (inotify) puts a mark of its own into its queue, so that what it reads
  // between the two came while the module worked: of the decoys this
  // source watches, it does not report what the module's own removal does
  // (their attribute change and deletion) on the old source, nor what its
  // writing does (opens, reads, writes, attribute changes, from a decoy's
  // creation to its close after writing) on the new one; deletions and
  // renamings of new decoys, and everything else, are reported. Safe from any thread.
  virtual void MarkPlanting(bool underway) { static_cast<void>(underway); }
  // The descriptors to poll for input.
  virtual std::vector<int> Descriptors() const = 0;
  // Reads a bounded batch of the events ready on `descriptor`, hands each
  // to `handler`, then calls its OnDrained once; the caller polls again for
  // the rest, so that no descriptor starves another or the caller's own
  // signals.
  virtual void Drain(int descriptor, EventHandler& handler) = 0;
};

// When a fanotify source answers an open of a decoy (always an allow unless
// the handler may deny it).
enum class OpenAnswer {
  // As soon as the decoy and the process's executable are known, before the
  // rest of the process is read and before the handler hears of it: nothing
  // the handler does changes the answer.
  kOnceIdentified,
  // After the handler: it may act on the process (a response) while the
  // process still waits.
  kAfterHandler,
  // After the handler, which may deny it (blocking).
  kByHandler,
};

// A fanotify source; null with `error` set when this process may not use
// fanotify (it needs CAP_SYS_ADMIN). The kernel queues are bounded (an
// overflow is reported to the handler), and each event names its process by
// a pidfd, where the kernel offers it.
std::unique_ptr<EventSource> CreateFanotifySource(OpenAnswer answer, std::string& error);
// An inotify source; null with `error` set when no inotify instance can be
// created.
std::unique_ptr<EventSource> CreateInotifySource(std::string& error);

}  // namespace Decoyd
