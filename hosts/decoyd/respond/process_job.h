// ProcessJob: the processes a response acts on, found from the one process
// the kernel named in an event, each held by a pidfd and by its /proc
// folder, both proved to belong to the same process, so that no pid number
// read here is ever acted on after it may name another process.
//
// How a process is proved: its /proc/PID folder is opened first, then a
// pidfd is opened (or, for the touching process, the event's own pidfd is
// taken), and then the folder is read again. A folder's reads fail once its
// process has ended, so a second read that succeeds proves that the pid was
// the folder's process when the pidfd was opened. A child is taken only
// when its stat names the proved parent and that parent still lives after
// the read (a child whose parent ended is reparented, and its stat says so).
//
// The job of a touching process (CollectJob): its process group (what a
// shell with job control calls a job; a script run by cron or setsid is a
// group of its own), every descendant of the group's members, and its
// ancestors of the same user up to, not including, the first one that is a
// session leader, a shell of another process group (the user's own shell),
// a terminal, session or service manager, init, decoyd or an ancestor of
// decoyd;
// each such ancestor's own group and descendants belong to the job too.
// Only processes whose real and effective user is the touching process's
// effective user are in it. When the touching process shares decoyd's own
// process group (one decoyd started), only it and its descendants are. The job is bounded
// (kMaxJob).
//
// Thread safety: plain values and free functions that read /proc and open
// pidfds only (no I/O on a file system a user controls); reentrant.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosts/decoyd/base/descriptor.h"

namespace Decoyd {

// The fields of /proc/PID/stat a response needs.
struct StatFields {
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  int terminal = 0;  // tty_nr: 0 when the process has no controlling terminal
  uint64_t startTime = 0;
};
// Parses the text of /proc/PID/stat (the command in parentheses may hold
// spaces and parentheses). Empty when the text is not one.
std::optional<StatFields> ParseStatFields(std::string_view stat);

// One proved process.
struct JobProcess {
  pid_t pid = 0;
  std::shared_ptr<const Descriptor> pidfd;    // signals go through it
  std::shared_ptr<const Descriptor> procDir;  // its /proc/PID folder
  StatFields stat;
  uid_t realUser = 0;
  uid_t effectiveUser = 0;
  std::string executable;  // empty when unknown (a kernel thread, an ended one)
  uint64_t identity = 0;   // one per process: its start time and pid

  // Reads the stat through the folder again; false once the process ended.
  bool Refresh();
  bool Alive() const;
};

// Sends `signal` to `process` through its pidfd; false when it has ended
// (or refuses it).
bool Signal(const JobProcess& process, int signal);

// The identity of the process `pid` that started at `startTime`: one per
// process (pids stay below 2^22); a pidfd's inode is not, on kernels where
// all pidfds share one.
uint64_t ProcessIdentity(pid_t pid, uint64_t startTime);

// The process an event named: `pid` with the pidfd the event carried
// (borrowed; duplicated to be kept). Empty when it has ended.
std::optional<JobProcess> ProveEventProcess(pid_t pid, int eventPidfd);
// Opens and proves `pid` afresh, accepted only when `accept` (given the
// folder's first stat) says so. For the child of a proved parent, `accept`
// checks the parent pid and the caller checks the parent still lives.
std::optional<JobProcess> ProveProcess(pid_t pid,
                                       const std::function<bool(const StatFields&)>& accept);

// Why decoyd never acts on `process` of a job whose touching process is
// `toucher`; empty when it may.
std::string Refusal(const JobProcess& process, const JobProcess& toucher);

// At most this many processes are acted on for one touch.
inline constexpr size_t kMaxJob = 4096;

// The same-user ancestors of `toucher` that belong to its job, nearest
// first, each proved; the walk ends at the first that does not (see above).
// At most `most` of them.
std::vector<JobProcess> JobAncestors(const JobProcess& toucher, size_t most = 64);

// The job of `toucher` (itself first), without the refused processes.
// With `stopAsFound`, each process is stopped the moment it is proved and
// taken (its ancestors come first: they start the job's next processes),
// and each process group of the job is stopped whole with
// SignalGroupAsUser before /proc is scanned for its members; a member the
// job must not include is continued when the scan finds it.
std::vector<JobProcess> CollectJob(const JobProcess& toucher, bool stopAsFound = false);

// Sends `signal` to the process group `group` with no more right than
// `user`'s own: the kernel then signals only the group's processes that the
// user could signal himself (those whose real or saved user is his), never
// root's or another user's. The signal is sent by a short-lived child that
// takes the user's identity (no thread of decoyd ever has it), within a
// bound. A group's number is not given again while any member
// lives, so a group named by a proved, living member is that member's. False
// when nothing was signalled, or when `user` is root or decoyd is not.
bool SignalGroupAsUser(pid_t group, uid_t user, int signal);

// Whether the process, which waits in an open of a decoy (a fanotify
// permission request), opens it for writing or to truncate it: the flags
// of the open system call it waits in, read from /proc/PID/task/*/syscall.
// False when no thread is found in an open that writes.
bool WaitsInOpenForWriting(const JobProcess& process);
// The same from the text of one /proc/PID/task/TID/syscall.
bool SyscallOpensForWriting(std::string_view syscallLine);

}  // namespace Decoyd
