// ProcessDetails: what the kernel's own record of a process says of it (its
// effective user, its parent, its arguments), read from /proc when the event
// it caused is read, so that an alert names who touched a decoy from a
// source the process cannot forge: the user id comes from the kernel's
// credentials, never from the environment the process was given. (The
// arguments are the process's own memory; they are reported as the process
// shows them.)
//
// Every fact is read through the process's one /proc/PID folder (see
// process_folder.h), so they all belong to the one process that folder stood
// for when it was opened: a later process given the same pid is never mixed
// in (reads of an ended process fail). Whether the folder was opened for the
// right process is settled by the caller's pidfd (see ReadProcessDetails).
//
// ProcessFacts (process_facts.h) is what the response and the exclusions
// read of a process; these are what an alert reports of it.
//
// Reading is bounded (a fixed number of bytes of arguments), does not wait
// on anything but the kernel, and resolves no user name: name lookups may
// ask a directory service, so UserNames does that on a thread that may
// wait. Thread safety: ReadProcessDetails is reentrant; a UserNames is used
// by one thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hosts/decoyd/events/process_facts.h"
#include "hosts/decoyd/events/process_folder.h"

namespace Decoyd {

struct ProcessDetails {
  bool known = false;  // false when the process could not be read (ended, no pid)
  uid_t userId = 0;    // effective user id: the one its file accesses are checked with
  pid_t parentPid = 0;
  std::vector<std::string> args;  // argv, at most kMaxArgumentBytes of it
  bool argsTruncated = false;     // true when argv was longer and was cut there
};

// The bytes of argv (with their terminating NULs) read at most.
constexpr size_t kMaxArgumentBytes = 4096;

// Reads the details of process `pid`. With `pidfd` >= 0 (a pidfd of the
// process that caused the event), the details are kept only when that process
// still lives after they were read, which proves /proc/PID was its folder;
// with `pidfd` < 0 the caller vouches for the pid (for example: the process
// waits on a permission answer, so it cannot have ended). False, with
// `details.known` false, when the process cannot be read or was not proved.
bool ReadProcessDetails(pid_t pid, int pidfd, ProcessDetails& details);
// The two halves of that read, for a caller that answers the process in
// between: the user and parent from its ids (read once for these
// and the facts, see ReadProcessIds; `details.known` true after it), then
// the arguments through `folder` (false when they cannot be read, for
// example because the process has ended since). The caller settles whose
// folder it is.
void ApplyProcessIds(const ProcessIds& ids, ProcessDetails& details);
bool ReadProcessArguments(const ProcessFolder& folder, ProcessDetails& details);

// The arguments in a /proc/PID/cmdline text: each ends in a NUL, the last
// may lack it (when the text was cut, or rewritten by the process).
std::vector<std::string> SplitArguments(std::string_view text);

// User names by user id, from the system's user database, remembered.
class UserNames {
 public:
  // The name of `userId`, or empty when the database has none.
  const std::string& Of(uid_t userId);

 private:
  static constexpr size_t kMaxEntries = 1024;
  std::unordered_map<uid_t, std::string> names;
};

}  // namespace Decoyd
