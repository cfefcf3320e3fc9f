// ProcessFacts: what decoyd reads about a process from /proc to decide
// whether it is excluded and how to respond to it: its user ids, its
// cgroup (v2) and the system service it runs in, its start time and state.
//
// Every fact is read through the process's one /proc/PID folder (see
// process_folder.h), so they all belong to one process. The parsers are pure
// functions of a /proc file's text, so that the rules can be tested without
// a process. Reading /proc does no I/O on a file system a user controls, so
// it may run on the path that answers permission events.
// Thread safety: plain values and free functions; safe from any thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "hosts/decoyd/events/process_folder.h"

namespace Decoyd {

struct ProcessFacts {
  pid_t pid = 0;
  // Real, effective, saved and file-system user ids.
  std::array<uid_t, 4> uids{};
  // The cgroup v2 path ("/system.slice/backup.service"); empty when unknown.
  std::string cgroup;
  // The system service the process runs in ("backup.service"); empty when none.
  std::string unit;
  // Start time in clock ticks after boot: with the pid, it names one process.
  uint64_t startTime = 0;
  // The state letter of /proc/PID/stat ('R', 'S', 'T', ...).
  char state = '?';
};

// A process's user ids, its parent and the id of its cgroup.
struct ProcessIds {
  std::array<uid_t, 4> uids{};  // real, effective, saved and file-system
  pid_t parent = 0;
  // The cgroup v2 id (its folder's inode number, never given twice in a
  // boot); 0 when unknown.
  uint64_t cgroupId = 0;
};
// What the kernel says of the process `pidfd` names, asked of the pidfd
// itself (Linux 6.13 and later): the answer is that process's, with no
// /proc folder to prove. Empty where the kernel cannot say, or the process
// has been reaped.
std::optional<ProcessIds> IdsOfPidfd(int pidfd);
// The same from the text of a /proc/PID/status.
std::optional<ProcessIds> ParseStatusIds(std::string_view status);
// The pidfd's answer when there is one (`pidfd` >= 0), else the status of
// `folder`, whose process the caller proves.
std::optional<ProcessIds> ReadProcessIds(const ProcessFolder& folder, int pidfd);

// Reads the facts of `pid` through its /proc folder. With `pidfd` >= 0 (a
// pidfd of the process meant), they are kept only when that process still
// lives after they were read, which proves the folder was its own; with -1
// the caller vouches for the pid. False when the process is gone, was not
// proved, or /proc cannot be read.
bool ReadProcessFacts(pid_t pid, ProcessFacts& facts, int pidfd = -1);
// Reads the facts through `folder`, given the process's ids (read once for
// these and the details, see ReadProcessDetails; the cgroup's path is read
// once per cgroup id). The caller
// settles whose folder it is.
bool ReadProcessFacts(const ProcessFolder& folder, const ProcessIds& ids, ProcessFacts& facts);

// The four ids of the "Uid:" line of /proc/PID/status.
std::optional<std::array<uid_t, 4>> ParseStatusUids(std::string_view status);
// The cgroup v2 path in the text of /proc/PID/cgroup (the "0::" line); on a
// machine where the system manager uses only the named v1 hierarchy, that
// hierarchy's path. Empty when the text names neither.
std::string ParseCgroupPath(std::string_view cgroupFile);
// The system service a cgroup path belongs to: its first component that
// ends in ".service". Only the system manager makes cgroups at that level
// (a user's own services lie below her "user@UID.service"), so a user
// cannot give a process of hers the unit of a system service.
std::string ServiceUnitOf(std::string_view cgroupPath);
// The state letter and the start time from the text of /proc/PID/stat (the
// command name in parentheses may hold spaces and parentheses).
bool ParseStat(std::string_view stat, char& state, uint64_t& startTime);

// True when `path` is the cgroup `ancestor` or lies below it.
bool CgroupContains(std::string_view ancestor, std::string_view path);

}  // namespace Decoyd
