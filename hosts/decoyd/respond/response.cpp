#include "hosts/decoyd/respond/response.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "hosts/decoyd/base/file_io.h"
#include "hosts/decoyd/events/process_facts.h"
#include "hosts/decoyd/respond/cgroup_freezer.h"

namespace Decoyd {
namespace {

// Rounds of "collect the job, stop what is new" at one touch: a member may
// fork between the collection and its stop.
constexpr int kCollectRounds = 3;
// How long resume waits, after marking an incident resumed, for the
// daemon's holder to see the mark before it continues the processes.
constexpr std::chrono::milliseconds kResumeGrace{120};
// The pids an alert's message lists at most.
constexpr size_t kPidsInDetail = 16;
// How long the job that read a decoy is remembered, for how many decoys at
// most, and how many of its processes (each holds two descriptors).
constexpr std::chrono::seconds kReaderMemory{5};

// True when a read at `at` is too long ago for a change to be laid on its job.
bool Forgotten(std::chrono::steady_clock::time_point at,
               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) {
  return now - at > kReaderMemory;
}
constexpr size_t kMaxReaders = 16;
constexpr size_t kMaxReaderChain = 4;

std::string NewIncidentId() {
  uint64_t value = 0;
  if (getrandom(&value, sizeof value, 0) != sizeof value) {
    value = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            static_cast<uint64_t>(getpid());
  }
  char text[24];
  std::snprintf(text, sizeof text, "inc-%016llx", static_cast<unsigned long long>(value));
  return text;
}

// Whether the operation changes the decoy by itself (no open to look into).
bool IsChange(FileOperation operation) {
  return operation != FileOperation::kOpen && operation != FileOperation::kRead;
}

std::string PidList(const std::vector<pid_t>& pids) {
  std::string text;
  for (size_t i = 0; i < pids.size() && i < kPidsInDetail; ++i) {
    if (i != 0) text += ',';
    text += std::to_string(pids[i]);
  }
  if (pids.size() > kPidsInDetail) text += ",...";
  return text;
}

std::string CgroupOf(const JobProcess& process) {
  std::string text;
  Descriptor file(openat(process.procDir->Get(), "cgroup", O_RDONLY | O_CLOEXEC));
  if (!file.Valid() || !ReadAll(file.Get(), 64 * 1024, text)) return {};
  return ParseCgroupPath(text);
}

std::string RecordPath(const std::string& id) {
  return std::string(kIncidentFolder) + "/" + id;
}

struct RecordedMember {
  pid_t pid = 0;
  uint64_t startTime = 0;
  std::string formerCgroup;
};
struct IncidentRecord {
  std::string id;
  std::string cgroup;
  bool resumed = false;
  std::vector<RecordedMember> members;
};

std::optional<IncidentRecord> ReadRecord(const std::string& id) {
  std::string text, why;
  if (!ReadRegularFile(AT_FDCWD, RecordPath(id), O_NOFOLLOW, 1 << 20, text, why)) {
    return std::nullopt;
  }
  IncidentRecord record;
  record.id = id;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "cgroup") {
      words >> record.cgroup;
    } else if (key == "resumed") {
      record.resumed = true;
    } else if (key == "member") {
      RecordedMember member;
      if (words >> member.pid >> member.startTime) {
        words >> member.formerCgroup;
        record.members.push_back(member);
      }
    }
  }
  return record;
}

// The member, proved afresh by its pid and start time; empty when gone.
std::optional<JobProcess> ProveMember(const RecordedMember& member) {
  return ProveProcess(member.pid,
                      [&](const StatFields& stat) { return stat.startTime == member.startTime; });
}

bool WriteFileText(const std::string& path, std::string_view text, int flags) {
  Descriptor file(open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | flags, 0600));
  return file.Valid() && WriteAll(file.Get(), text) == text.size();
}

// Moves `pid` (proved by the caller) into the cgroup `path` below `mount`.
bool MoveToCgroup(const std::string& mount, const std::string& path, pid_t pid) {
  return WriteFileText(mount + (path == "/" ? "" : path) + "/cgroup.procs", std::to_string(pid), 0);
}

}  // namespace

bool TouchWrites(const FileEvent& event, const JobProcess& process) {
  switch (event.operation) {
    case FileOperation::kOpen:
      return WaitsInOpenForWriting(process);
    case FileOperation::kRead:
    case FileOperation::kCreateBeside:
      return false;
    case FileOperation::kWrite:
    case FileOperation::kCloseWrite:
    case FileOperation::kAttributes:
    case FileOperation::kDelete:
    case FileOperation::kRenameFrom:
    case FileOperation::kRenameTo:
      return true;
  }
  return true;
}

Responder::Responder(ResponseAction action, bool onRead)
    : requested(action), respondOnRead(onRead) {
  ForgetEndedIncidents();
}

void ForgetEndedIncidents() {
  std::error_code code;
  const std::string mount = Cgroup2Mount();
  for (const auto& entry : std::filesystem::directory_iterator(kIncidentFolder, code)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("inc-") || name.ends_with(".new")) continue;
    const std::optional<IncidentRecord> record = ReadRecord(name);
    if (!record || std::ranges::any_of(record->members, [](const RecordedMember& member) {
          return ProveMember(member).has_value();
        })) {
      continue;
    }
    unlink(RecordPath(name).c_str());
    if (!record->cgroup.empty() && !mount.empty()) rmdir((mount + record->cgroup).c_str());
  }
}

namespace {

// Whether `process` belongs to the job `member` was found in: it is the
// member, or a process of the living member's group and user (one of a
// walker's parallel processes, forked after its parent's children were
// read; a background worker whose parent has gone). A group decoyd shares
// (the demo's walk) joins nobody.
bool SameJob(const JobProcess& member, const JobProcess& process) {
  if (member.identity == process.identity) return true;
  return process.stat.group != getpgrp() && member.stat.group == process.stat.group &&
         member.effectiveUser == process.effectiveUser && member.Alive();
}

}  // namespace

Responder::Incident* Responder::IncidentOf(const JobProcess& process) {
  for (auto& [id, incident] : incidents) {
    for (const JobProcess& member : incident.members) {
      if (SameJob(member, process)) return &incident;
    }
  }
  return nullptr;
}

void Responder::RememberReader(const std::string& decoyPath, const JobProcess& reader) {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(readers, [&](const auto& entry) { return Forgotten(entry.second.at, now); });
  if (readers.size() >= kMaxReaders && !readers.contains(decoyPath)) {
    readers.erase(std::ranges::min_element(readers, {}, [](const auto& entry) {
                    return entry.second.at;
                  })->first);
  }
  Reader& remembered = readers[decoyPath];
  remembered.at = now;
  remembered.chain = {reader};
  for (JobProcess& ancestor : JobAncestors(reader, kMaxReaderChain - 1)) {
    remembered.chain.push_back(std::move(ancestor));
  }
  // The leader of the reader's process group outlives the processes a
  // walker starts per file in the background (their parents gone, they
  // stay in its group); while it lives, the group's number is its own.
  const pid_t group = reader.stat.group;
  if (group != getpgrp() && std::ranges::none_of(remembered.chain, [&](const JobProcess& member) {
        return member.pid == group;
      })) {
    std::optional<JobProcess> leader =
        ProveProcess(group, [&](const StatFields& stat) { return stat.group == group; });
    if (leader && Refusal(*leader, reader).empty()) remembered.chain.push_back(std::move(*leader));
  }
}

std::optional<JobProcess> Responder::ReaderOf(const FileEvent& event, uid_t owner) {
  const auto found = readers.find(event.path);
  if (found == readers.end()) return std::nullopt;
  if (Forgotten(found->second.at)) {
    readers.erase(found);
    return std::nullopt;
  }
  // What was read of the changing process with the event, if anything,
  // must not name another user than the decoy's owner; and where others
  // may change the folder's entries too, an ended process that renamed or
  // deleted the decoy may have been any of them. A linked folder is judged
  // by the folder it leads to, which holds the decoy.
  if (event.facts && event.facts->uids[1] != owner) return std::nullopt;
  struct stat folder {};
  if (stat(std::string(DirectoryOf(event.path)).c_str(), &folder) != 0 ||
      (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::nullopt;
  }
  for (JobProcess& member : found->second.chain) {
    if (member.effectiveUser == owner && !letGo.contains(member.identity) && member.Alive() &&
        member.Refresh()) {
      return member;
    }
  }
  return std::nullopt;
}

bool Responder::MadeByItsReader(const FileEvent& event, const JobProcess& maker) const {
  if (event.operation != FileOperation::kCreateBeside) return false;
  const auto found = readers.find(event.path);
  if (found == readers.end() || Forgotten(found->second.at)) return false;
  return std::ranges::any_of(found->second.chain,
                             [&](const JobProcess& member) { return SameJob(member, maker); });
}

ResponseResult Responder::Respond(const FileEvent& event, uid_t owner) {
  ResponseResult result;
  result.action = requested;
  const bool named = event.pidfd && event.pidfd->Valid();
  std::optional<JobProcess> toucher =
      named ? ProveEventProcess(event.pid, event.pidfd->Get()) : std::nullopt;
  // A process that ended is known by what was read of it with the event.
  const std::optional<uint64_t> identity =
      toucher       ? std::optional<uint64_t>(toucher->identity)
      : event.facts ? std::optional<uint64_t>(ProcessIdentity(event.pid, event.facts->startTime))
                    : std::nullopt;
  if (identity && letGo.contains(*identity)) {
    result.earlier = true;
    result.detail = "no response: its job was resumed";
    return result;
  }
  // Any touch by a process of a held job acts on the job again.
  Incident* incident = toucher ? IncidentOf(*toucher) : nullptr;
  if (incident == nullptr && !respondOnRead && event.operation == FileOperation::kRead) {
    result.action = ResponseAction::kNone;
    result.notCalledFor = true;
    result.detail = "none: a touch that does not change the decoy is only alerted";
    return result;
  }
  std::string viaReader;
  if (!toucher) {
    // A change whose process ended before it was read (a copy renamed over
    // the decoy by a short-lived `mv`, a deletion by `rm`) is the work of
    // the job that read the decoy just before, whose processes were proved
    // while it waited in its open.
    if (IsChange(event.operation)) toucher = ReaderOf(event, owner);
    if (!toucher && !named) {
      result.processUnknown = true;
      result.detail = "no response: the event source does not name the process by a pidfd";
      return result;
    }
    if (!toucher) {
      result.processEnded = true;
      result.detail = "no response: process ended before it could be acted on";
      return result;
    }
    viaReader = "pid ";
    viaReader += std::to_string(event.pid);
    viaReader += " had ended; acting on the job that read the decoy before it: ";
    incident = IncidentOf(*toucher);
  }
  if (incident == nullptr) {
    if (toucher->effectiveUser != owner && toucher->effectiveUser != 0) {
      result.action = ResponseAction::kNone;
      result.notCalledFor = true;
      result.detail = "none: a process of another user than the decoy's owner is only alerted";
      return result;
    }
    if (!respondOnRead && viaReader.empty() && !TouchWrites(event, *toucher) &&
        !MadeByItsReader(event, *toucher)) {
      if (event.operation == FileOperation::kOpen && toucher->effectiveUser == owner) {
        RememberReader(event.path, *toucher);
      }
      result.action = ResponseAction::kNone;
      result.notCalledFor = true;
      result.detail = "none: a touch that does not change the decoy is only alerted";
      return result;
    }
    const std::string refused = Refusal(*toucher, *toucher);
    if (!refused.empty()) {
      result.action = ResponseAction::kNone;
      result.detail = "no response: pid " + std::to_string(toucher->pid) + " is " + refused +
                      ", which decoyd never acts on";
      return result;
    }
    Incident fresh;
    fresh.summary.id = NewIncidentId();
    fresh.summary.action = requested;
    fresh.summary.firstTouch = std::chrono::system_clock::now();
    incident = &incidents.emplace(fresh.summary.id, std::move(fresh)).first->second;
  }
  IncidentSummary& summary = incident->summary;
  summary.lastTouch = std::chrono::system_clock::now();
  ++summary.touches;
  if (summary.files.size() < IncidentSummary::kMaxFiles) summary.files.insert(event.path);
  result = Act(*incident, CollectJob(*toucher, /*stopAsFound=*/true));
  result.detail.insert(0, viaReader);
  Record(*incident);
  return result;
}

ResponseResult Responder::Act(Incident& incident, std::vector<JobProcess> job) {
  ResponseResult result;
  result.action = requested;
  result.incidentId = incident.summary.id;
  std::set<uint64_t> held;
  for (const JobProcess& member : incident.members) held.insert(member.identity);
  std::vector<pid_t> acted;
  size_t failed = 0;
  const JobProcess toucher = job.front();
  for (int round = 0; round < kCollectRounds; ++round) {
    size_t fresh = 0;
    for (JobProcess& process : job) {
      const bool known = held.contains(process.identity);
      // Every member is stopped first, so that none forks or continues
      // another while the rest are acted on.
      if (!Signal(process, SIGSTOP)) {
        failed += !known;
        continue;
      }
      acted.push_back(process.pid);
      if (known) continue;
      held.insert(process.identity);
      incident.members.push_back(std::move(process));
      ++fresh;
    }
    if (fresh == 0) break;
    job = CollectJob(toucher);
  }
  std::sort(acted.begin(), acted.end());
  acted.erase(std::unique(acted.begin(), acted.end()), acted.end());
  for (pid_t pid : acted) {
    if (std::ranges::find(incident.summary.processes, pid) == incident.summary.processes.end()) {
      incident.summary.processes.push_back(pid);
    }
  }
  std::string how = "stopped";
  std::string fallback;
  if (requested == ResponseAction::kKill) {
    how = "killed";
    for (const JobProcess& member : incident.members) Signal(member, SIGKILL);
  } else if (requested == ResponseAction::kFreeze) {
    const std::string mount = Cgroup2Mount();
    std::string error;
    if (mount.empty()) {
      fallback = "there is no cgroup v2 hierarchy";
    } else {
      if (incident.cgroup.empty()) {
        const std::string path = std::string(kFreezerSlice) + "/incident-" + incident.summary.id;
        std::error_code code;
        std::filesystem::create_directories(mount + path, code);
        if (code) {
          fallback = "cannot make cgroup " + path + ": " + code.message();
        } else {
          incident.cgroup = path;
        }
      }
      if (!incident.cgroup.empty()) {
        size_t moved = 0;
        for (const JobProcess& member : incident.members) {
          const std::string former = CgroupOf(member);
          if (former == incident.cgroup) {
            ++moved;
            continue;
          }
          // The member is stopped and proved, and lives after the move: the
          // pid written was its own.
          if (!member.Alive() || !MoveToCgroup(mount, incident.cgroup, member.pid)) continue;
          if (!member.Alive()) {
            ReleaseStranger(mount, incident.cgroup, member);
            continue;
          }
          incident.formerCgroups.emplace(member.identity, former);
          ++moved;
        }
        if (moved == 0 || !SetCgroupFrozen(mount, incident.cgroup, true, error)) {
          fallback = moved == 0 ? "no process could be moved into " + incident.cgroup : error;
        } else {
          how = "froze";
          fallback.clear();
        }
      }
    }
    if (!fallback.empty()) result.action = ResponseAction::kStop;
  }
  result.processesActedOn = acted.size();
  result.done = !acted.empty();
  if (acted.empty()) {
    result.detail = "could not act on the job of pid " + std::to_string(toucher.pid) +
                    ": its processes ended or refused the signal";
    return result;
  }
  result.detail =
      how + " pid " + std::to_string(toucher.pid) +
      (acted.size() == 1 ? "" : " and " + std::to_string(acted.size() - 1) + " more of its job") +
      " (process group " + std::to_string(toucher.stat.group) + "; pids " + PidList(acted) +
      "); incident " + incident.summary.id +
      (how == "froze" ? " in cgroup " + incident.cgroup : "");
  if (!fallback.empty()) result.detail += " (stopped, not frozen: " + fallback + ")";
  if (failed != 0) result.detail += "; " + std::to_string(failed) + " could not be signalled";
  return result;
}

void Responder::Record(const Incident& incident) const {
  mkdir("/run/decoyd", 0700);
  mkdir(kIncidentFolder, 0700);
  std::string text = "id " + incident.summary.id + "\naction " +
                     std::string(ResponseActionName(incident.summary.action)) + "\n";
  if (!incident.cgroup.empty()) text += "cgroup " + incident.cgroup + "\n";
  for (const JobProcess& member : incident.members) {
    const auto former = incident.formerCgroups.find(member.identity);
    text += "member " + std::to_string(member.pid) + " " + std::to_string(member.stat.startTime);
    if (former != incident.formerCgroups.end()) text += " " + former->second;
    text += "\n";
  }
  // Replaced whole, so that resume never reads half of it.
  const std::string path = RecordPath(incident.summary.id);
  const std::string partial = path + ".new";
  if (WriteFileText(partial, text, O_CREAT | O_TRUNC)) rename(partial.c_str(), path.c_str());
}

void Responder::Hold() {
  const std::string mount = Cgroup2Mount();
  for (auto it = incidents.begin(); it != incidents.end();) {
    Incident& incident = it->second;
    const std::optional<IncidentRecord> record = ReadRecord(incident.summary.id);
    std::erase_if(incident.members, [](const JobProcess& member) { return !member.Alive(); });
    const bool resumed = !record || record->resumed;
    if (resumed || incident.members.empty()) {
      for (const JobProcess& member : incident.members) letGo.insert(member.identity);
      if (!resumed) {
        unlink(RecordPath(incident.summary.id).c_str());
        if (!incident.cgroup.empty()) rmdir((mount + incident.cgroup).c_str());
      }
      incident.summary.ended = true;
      ended.push_back(incident.summary);
      it = incidents.erase(it);
      continue;
    }
    // Members seen running again, and what they forked, are acted on again.
    bool running = false;
    for (JobProcess& member : incident.members) {
      // A killed member is a zombie until reaped: it runs no more.
      running |= member.Refresh() &&
                 std::string_view("TtZX").find(member.stat.state) == std::string_view::npos;
    }
    if (running || requested != ResponseAction::kFreeze) {
      const JobProcess& first = incident.members.front();
      std::vector<JobProcess> job = CollectJob(first, /*stopAsFound=*/running);
      const size_t before = incident.members.size();
      if (running || job.size() > before) {
        Act(incident, std::move(job));
        if (incident.members.size() != before) Record(incident);
      }
    }
    ++it;
  }
}

std::vector<IncidentSummary> Responder::TakeSummaries(bool window) {
  std::vector<IncidentSummary> taken = std::move(ended);
  ended.clear();
  if (window) {
    for (const auto& [id, incident] : incidents) taken.push_back(incident.summary);
  }
  return taken;
}

void ReleaseStranger(const std::string& mount, const std::string& cgroup,
                     const JobProcess& member) {
  const std::optional<JobProcess> stranger = ProveProcess(
      member.pid, [&](const StatFields& stat) { return stat.startTime != member.stat.startTime; });
  if (!stranger || CgroupOf(*stranger) != cgroup) return;
  const std::optional<JobProcess> parent =
      ProveProcess(stranger->stat.parent, [](const StatFields&) { return true; });
  const std::string home = parent ? CgroupOf(*parent) : std::string("/");
  MoveToCgroup(mount, home.empty() || home == cgroup ? "/" : home, stranger->pid);
}

ResumeResult Resume(const std::string& target) {
  ResumeResult result;
  std::optional<IncidentRecord> record;
  if (target.starts_with("inc-")) {
    record = ReadRecord(target);
    if (!record) {
      result.detail = "no incident " + target;
      return result;
    }
  } else {
    pid_t pid = 0;
    const auto [end, status] = std::from_chars(target.data(), target.data() + target.size(), pid);
    if (status != std::errc() || end != target.data() + target.size() || pid <= 0) {
      result.detail = "'" + target + "' is neither an incident id nor a process id";
      return result;
    }
    const auto process = ProveProcess(pid, [](const StatFields&) { return true; });
    if (!process) {
      result.detail = "no process with pid " + target;
      return result;
    }
    std::error_code code;
    for (const auto& entry : std::filesystem::directory_iterator(kIncidentFolder, code)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("inc-") || name.ends_with(".new")) continue;
      std::optional<IncidentRecord> candidate = ReadRecord(name);
      if (!candidate || candidate->resumed) continue;
      for (const RecordedMember& member : candidate->members) {
        if (member.pid == pid && member.startTime == process->stat.startTime) record = candidate;
      }
    }
    if (!record) {
      // A process in no incident: continued alone.
      if (process->stat.state != 'T' && process->stat.state != 't') {
        result.detail =
            "pid " + target + " is neither stopped nor in a frozen cgroup of an incident";
        return result;
      }
      if (!Signal(*process, SIGCONT)) {
        result.detail = "cannot continue pid " + target + ": " + std::strerror(errno);
        return result;
      }
      result.done = true;
      result.resumed.push_back(pid);
      result.detail = "continued pid " + target + " (SIGCONT)";
      return result;
    }
  }
  result.incidentId = record->id;
  // The holder lets the incident go first, so that it stops nothing again.
  WriteFileText(RecordPath(record->id), "resumed\n", O_APPEND);
  std::this_thread::sleep_for(kResumeGrace);
  const std::string mount = Cgroup2Mount();
  std::string error;
  if (!record->cgroup.empty() && !mount.empty()) {
    SetCgroupFrozen(mount, record->cgroup, false, error);
  }
  for (const RecordedMember& member : record->members) {
    const std::optional<JobProcess> process = ProveMember(member);
    if (!process) continue;
    if (!record->cgroup.empty() && !mount.empty() && !member.formerCgroup.empty()) {
      MoveToCgroup(mount, member.formerCgroup, process->pid);
    }
    if (Signal(*process, SIGCONT)) result.resumed.push_back(process->pid);
  }
  if (!record->cgroup.empty() && !mount.empty()) rmdir((mount + record->cgroup).c_str());
  result.done = !result.resumed.empty();
  result.detail =
      result.done ? "resumed incident " + record->id + ": " +
                        std::to_string(result.resumed.size()) + " process" +
                        (result.resumed.size() == 1 ? "" : "es") + " (" + PidList(result.resumed) +
                        ")" + (record->cgroup.empty() ? "" : ", thawed cgroup " + record->cgroup)
                  : "incident " + record->id + " has no process left to resume";
  return result;
}

}  // namespace Decoyd
