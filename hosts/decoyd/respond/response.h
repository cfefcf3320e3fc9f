// Responder: acts on the job of a process that touched a decoy
// (--respond): stops it (SIGSTOP), kills it (SIGKILL), or freezes it in a
// cgroup of decoyd's own. The job is the touching process's process group,
// the descendants of its members and its same-user ancestors below the
// session's own processes (process_job.h); every process is held by a
// pidfd proved to be its own, and the touching process by the pidfd the
// event carried, never by its pid number: when that process is gone, the
// result says so and nothing is done.
//
// What is responded to: a touch that changes the decoy (an open for
// writing or truncating, a write, a close after writing, an attribute
// change, a rename, a deletion) by a process of the decoy's owner or of
// root. A read-only open or a read is only an alert unless `onRead`; a
// process of another ordinary user than the owner is only alerted: she
// may read a hard link to the decoy, and is never the owner's attacker.
// A change made by a process that ended before it was read is acted on
// through the job of the owner's process that opened that decoy to read it
// within the last seconds (held by pidfds since that open), if any lives.
//
// One job, one incident: the processes acted on form an incident with an
// id (given in every alert of the job) and a record in kIncidentFolder,
// which `decoyd resume` reads. A further touch by any process of the
// incident acts on the job again, new members included; Hold, called on a
// short timer, stops again a member of a stopped job seen running (a
// SIGCONT sent by a member's parent) and takes in new descendants. A
// frozen job lies in kFreezerSlice/incident-ID, which only root may write,
// so no SIGCONT and no user thaws it. A resumed incident is let go: its
// members' later touches are alerted with the record of that resumption.
//
// Safety: never init, decoyd itself or decoyd's parent, never a process of
// another user than the touching one, never a session leader with a
// terminal, a shell of another process group, a service or session
// manager (Refusal); freezing moves processes out of their cgroup, so no
// cgroup of other processes (a service, a session scope) is ever frozen.
//
// Thread safety: a Responder belongs to one thread at a time (TouchPolicy
// holds a mutex); it only makes system calls on /proc, pidfds, the cgroup
// file system and its incident folder under /run (no I/O on a file system
// a user controls), so it may run before a permission event is answered.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "hosts/decoyd/events/file_event.h"
#include "hosts/decoyd/respond/process_job.h"
#include "hosts/decoyd/respond/response_action.h"

namespace Decoyd {

// Where incidents are recorded for `decoyd resume` (root only).
inline constexpr const char* kIncidentFolder = "/run/decoyd/incidents";
// The cgroup (below the unified hierarchy's mount) holding frozen jobs.
inline constexpr const char* kFreezerSlice = "/decoyd.slice";

struct ResponseResult {
  ResponseAction action = ResponseAction::kNone;  // what was done or tried
  bool done = false;                              // it worked
  bool processUnknown = false;                    // the event source does not name the process
  bool processEnded = false;                      // the touching process was gone: nothing done
  bool earlier = false;                           // the job was let go (resumed) before
  bool notCalledFor = false;                      // the touch calls for none (a read, another user)
  std::string incidentId;                         // empty when no incident is involved
  size_t processesActedOn = 0;                    // at this touch
  std::string detail;                             // for the alert's message
};

// What one incident came to, for its summary line.
struct IncidentSummary {
  std::string id;
  ResponseAction action = ResponseAction::kNone;
  std::chrono::system_clock::time_point firstTouch;
  std::chrono::system_clock::time_point lastTouch;
  uint64_t touches = 0;
  std::vector<pid_t> processes;  // every process acted on
  std::set<std::string> files;   // the decoys touched (at most kMaxFiles)
  bool ended = false;            // false: the window's account of one still held
  static constexpr size_t kMaxFiles = 64;
};

class Responder {
 public:
  Responder(ResponseAction action, bool onRead);
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  ResponseAction Requested() const { return requested; }
  // Responds to `event` (its pidfd names the process) of a decoy whose
  // folder belongs to `owner`; `notCalledFor` when the touch calls for no
  // response (a read, another user's touch), the detail saying why.
  ResponseResult Respond(const FileEvent& event, uid_t owner);
  // Holds every incident: stops again what runs, takes in new members,
  // lets go of resumed incidents and forgets ended ones.
  void Hold();
  bool Holding() const { return !incidents.empty(); }
  // Summaries of incidents that ended since the last call, and, when
  // `window` is true, of every one still held.
  std::vector<IncidentSummary> TakeSummaries(bool window);

 private:
  struct Incident {
    IncidentSummary summary;
    std::vector<JobProcess> members;
    std::map<uint64_t, std::string> formerCgroups;  // identity -> cgroup before the freeze
    std::string cgroup;                             // the freezer's, when frozen
  };
  // The job that last read a decoy, for a while (see RememberReader).
  struct Reader {
    std::vector<JobProcess> chain;  // the reader, then its job's ancestors
    std::chrono::steady_clock::time_point at;
  };
  ResponseResult Act(Incident& incident, std::vector<JobProcess> job);
  // Remembers the job of `reader`, of the decoy's owner, which opened the
  // decoy only to read it: ransomware reads a decoy, writes its copy and
  // renames the copy over the decoy (or deletes it) in a process that has
  // ended when the change is read.
  void RememberReader(const std::string& decoyPath, const JobProcess& reader);
  // The nearest living process of the job that read the decoy of `event`
  // lately, of the owner; empty when there is none.
  std::optional<JobProcess> ReaderOf(const FileEvent& event, uid_t owner);
  // Whether `maker`, which made a file named after the decoy of `event`
  // beside it, belongs to the job that read the decoy lately (a process of
  // its chain, or of the process group of one): the decoy's copy, encrypted.
  bool MadeByItsReader(const FileEvent& event, const JobProcess& maker) const;
  // The held incident whose job `process` belongs to; null when none.
  Incident* IncidentOf(const JobProcess& process);
  void Record(const Incident& incident) const;

  ResponseAction requested;
  bool respondOnRead;
  std::unordered_map<std::string, Incident> incidents;
  std::set<uint64_t> letGo;                         // identities of processes of resumed incidents
  std::unordered_map<std::string, Reader> readers;  // decoy path -> its last reader
  std::vector<IncidentSummary> ended;
};

// Whether the touch changes (or, for an open, is about to change) the decoy
// by itself (a file made beside it does not; see MadeByItsReader).
bool TouchWrites(const FileEvent& event, const JobProcess& process);

struct ResumeResult {
  bool done = false;
  std::string incidentId;  // empty when a lone process was resumed
  std::vector<pid_t> resumed;
  std::string detail;  // what was done, or why nothing was
};

// For a freeze: `member` was killed between the check before its move into
// the freezer's `cgroup` (below `mount`) and the move, so the pid written
// may have named a process started since. A process that now has that pid
// (another start time) and sits in `cgroup` goes back to the cgroup its
// parent runs in (the root cgroup when that cannot be read).
void ReleaseStranger(const std::string& mount, const std::string& cgroup, const JobProcess& member);

// Removes the records (and empty freezer cgroups) of incidents none of
// whose processes lives any more: what an earlier decoyd left behind when
// it stopped while jobs were held. Records of jobs still held stay, for
// `decoyd resume`. Called when a Responder is made.
void ForgetEndedIncidents();

// Resumes the incident `target` names (its id, or the pid of one of its
// processes): every process still alive gets SIGCONT and leaves the freezer
// for the cgroup it was in; a process in no incident is resumed alone.
ResumeResult Resume(const std::string& target);

}  // namespace Decoyd
