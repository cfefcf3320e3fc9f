#include "hosts/decoyd/respond/process_job.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <unordered_set>

#include "hosts/decoyd/base/file_io.h"
#include "hosts/decoyd/events/process_facts.h"

namespace Decoyd {
namespace {

constexpr size_t kMaxProcFile = 64 * 1024;

std::string ReadAt(int folder, const char* name) {
  Descriptor file(openat(folder, name, O_RDONLY | O_CLOEXEC));
  std::string text;
  if (!file.Valid() || !ReadAll(file.Get(), kMaxProcFile, text)) text.clear();
  return text;
}

template <typename Number>
bool ParseWhole(std::string_view text, Number& value) {
  const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
  return status == std::errc() && end == text.data() + text.size() && !text.empty();
}

bool PidfdAlive(int pidfd) {
  return syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

// Fills what the folder says of the process; false when it has ended.
bool ReadFacts(JobProcess& process) {
  const int folder = process.procDir->Get();
  const auto stat = ParseStatFields(ReadAt(folder, "stat"));
  const auto uids = ParseStatusUids(ReadAt(folder, "status"));
  if (!stat || !uids) return false;
  process.stat = *stat;
  process.realUser = (*uids)[0];
  process.effectiveUser = (*uids)[1];
  process.executable = ReadLink(folder, "exe");
  return true;
}

std::optional<JobProcess> Opened(pid_t pid, Descriptor folder) {
  if (!folder.Valid()) return std::nullopt;
  JobProcess process;
  process.pid = pid;
  process.procDir = std::make_shared<const Descriptor>(std::move(folder));
  if (!ReadFacts(process)) return std::nullopt;
  return process;
}

Descriptor OpenProcFolder(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid);
  return Descriptor(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

void TakePidfd(JobProcess& process, int pidfd) {
  process.pidfd = std::make_shared<const Descriptor>(pidfd);
  process.identity = ProcessIdentity(process.pid, process.stat.startTime);
}

// The pids listed in the children files of every thread of the process.
std::vector<pid_t> ChildrenOf(const JobProcess& process) {
  std::vector<pid_t> children;
  Descriptor tasks(openat(process.procDir->Get(), "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tasks.Valid()) return children;
  DIR* listing = fdopendir(tasks.Release());
  if (listing == nullptr) return children;
  while (const dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    const std::string name = std::string(entry->d_name) + "/children";
    const std::string text = ReadAt(dirfd(listing), name.c_str());
    for (size_t at = 0; at < text.size();) {
      const size_t end = std::min(text.find(' ', at), text.size());
      pid_t child = 0;
      if (ParseWhole(std::string_view(text).substr(at, end - at), child)) children.push_back(child);
      at = end + 1;
    }
  }
  closedir(listing);
  return children;
}

// Every pid of /proc (numbers only; each is proved before it is used).
std::vector<pid_t> AllPids() {
  std::vector<pid_t> pids;
  DIR* listing = opendir("/proc");
  if (listing == nullptr) return pids;
  while (const dirent* entry = readdir(listing)) {
    pid_t pid = 0;
    if (ParseWhole(std::string_view(entry->d_name), pid)) pids.push_back(pid);
  }
  closedir(listing);
  return pids;
}

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Programs that hold a user's session together: a job's ancestor running
// one of them (from the system's own folders, so that a user's copy named
// alike is not spared) ends the walk up.
bool ManagesSessions(std::string_view executable) {
  static constexpr std::string_view kManagers[] = {"systemd",
                                                   "init",
                                                   "sshd",
                                                   "login",
                                                   "su",
                                                   "sudo",
                                                   "doas",
                                                   "cron",
                                                   "crond",
                                                   "atd",
                                                   "anacron",
                                                   "tmux",
                                                   "screen",
                                                   "agetty",
                                                   "getty",
                                                   "dbus-daemon",
                                                   "dbus-broker",
                                                   "gdm",
                                                   "gdm-session-worker",
                                                   "lightdm",
                                                   "sddm",
                                                   "xterm",
                                                   "konsole",
                                                   "gnome-terminal-server",
                                                   "xfce4-terminal",
                                                   "kitty",
                                                   "alacritty",
                                                   "foot",
                                                   "wezterm",
                                                   "gnome-session-binary",
                                                   "startplasma-x11",
                                                   "plasmashell",
                                                   "Xorg",
                                                   "Xwayland",
                                                   "gnome-shell",
                                                   "kwin_wayland",
                                                   "kwin_x11",
                                                   "containerd-shim",
                                                   "runc",
                                                   "conmon"};
  if (!executable.starts_with("/usr/") && !executable.starts_with("/bin/") &&
      !executable.starts_with("/sbin/") && !executable.starts_with("/lib/")) {
    return false;
  }
  return std::ranges::find(kManagers, BaseName(executable)) != std::end(kManagers);
}

// decoyd's own ancestors (pid and start time), read once: whoever started
// decoyd (a shell, a test, a service manager) is never part of a job, even
// when a process decoyd started (the demo's walk) shares its group.
const std::vector<std::pair<pid_t, uint64_t>>& DecoydAncestors() {
  static const std::vector<std::pair<pid_t, uint64_t>> ancestors = [] {
    std::vector<std::pair<pid_t, uint64_t>> found;
    pid_t pid = getppid();
    for (int depth = 0; depth < 64 && pid > 1; ++depth) {
      const Descriptor folder = OpenProcFolder(pid);
      const auto stat =
          folder.Valid() ? ParseStatFields(ReadAt(folder.Get(), "stat")) : std::nullopt;
      if (!stat) break;
      found.emplace_back(pid, stat->startTime);
      pid = stat->parent;
    }
    return found;
  }();
  return ancestors;
}

bool IsShell(std::string_view executable) {
  static constexpr std::string_view kShells[] = {"sh",  "bash", "dash", "zsh", "fish",
                                                 "ksh", "mksh", "tcsh", "csh", "busybox"};
  return std::ranges::find(kShells, BaseName(executable)) != std::end(kShells);
}

}  // namespace

std::optional<StatFields> ParseStatFields(std::string_view stat) {
  const size_t commEnd = stat.rfind(')');
  if (commEnd == std::string_view::npos || commEnd + 2 >= stat.size()) return std::nullopt;
  std::string_view rest = stat.substr(commEnd + 2);
  StatFields fields;
  for (int field = 3; field <= 22; ++field) {
    const size_t end = rest.find(' ');
    const std::string_view value = rest.substr(0, end);
    if (value.empty()) return std::nullopt;
    bool parsed = true;
    switch (field) {
      case 3:
        fields.state = value.front();
        break;
      case 4:
        parsed = ParseWhole(value, fields.parent);
        break;
      case 5:
        parsed = ParseWhole(value, fields.group);
        break;
      case 6:
        parsed = ParseWhole(value, fields.session);
        break;
      case 7:
        parsed = ParseWhole(value, fields.terminal);
        break;
      case 22:
        if (!ParseWhole(value, fields.startTime)) return std::nullopt;
        return fields;
      default:
        break;
    }
    if (!parsed || end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

uint64_t ProcessIdentity(pid_t pid, uint64_t startTime) {
  return (startTime << 22) | static_cast<uint64_t>(pid);
}

bool JobProcess::Refresh() {
  const auto now = ParseStatFields(ReadAt(procDir->Get(), "stat"));
  if (!now || now->startTime != stat.startTime) return false;
  stat = *now;
  return true;
}

bool Signal(const JobProcess& process, int signal) {
  return syscall(SYS_pidfd_send_signal, process.pidfd->Get(), signal, nullptr, 0) == 0;
}

bool JobProcess::Alive() const {
  return pidfd && PidfdAlive(pidfd->Get());
}

std::optional<JobProcess> ProveEventProcess(pid_t pid, int eventPidfd) {
  if (pid <= 0 || eventPidfd < 0) return std::nullopt;
  std::optional<JobProcess> process = Opened(pid, OpenProcFolder(pid));
  // The event's process held `pid` from the event on: alive now, the folder
  // opened after the event is its own.
  if (!process || !PidfdAlive(eventPidfd)) return std::nullopt;
  const int kept = fcntl(eventPidfd, F_DUPFD_CLOEXEC, 0);
  if (kept < 0) return std::nullopt;
  TakePidfd(*process, kept);
  return process;
}

std::optional<JobProcess> ProveProcess(pid_t pid,
                                       const std::function<bool(const StatFields&)>& accept) {
  if (pid <= 0) return std::nullopt;
  Descriptor folder = OpenProcFolder(pid);
  // Most processes of a scan are no member: their stat alone says so.
  if (!folder.Valid()) return std::nullopt;
  const auto first = ParseStatFields(ReadAt(folder.Get(), "stat"));
  if (!first || !accept(*first)) return std::nullopt;
  std::optional<JobProcess> process = Opened(pid, std::move(folder));
  if (!process || !accept(process->stat)) return std::nullopt;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return std::nullopt;
  TakePidfd(*process, pidfd);
  // The folder still reads: its process had the pid when the pidfd was opened.
  if (!process->Refresh() || !accept(process->stat)) return std::nullopt;
  return process;
}

std::string Refusal(const JobProcess& process, const JobProcess& toucher) {
  if (process.pid == 1) return "init";
  if (process.pid == getpid()) return "decoyd itself";
  if (process.pid == getppid()) return "decoyd's parent";
  for (const auto& [pid, startTime] : DecoydAncestors()) {
    if (process.pid == pid && process.stat.startTime == startTime) return "an ancestor of decoyd";
  }
  if (process.realUser != toucher.effectiveUser || process.effectiveUser != toucher.effectiveUser) {
    return "a process of another user";
  }
  if (process.identity == toucher.identity) return {};
  if (process.executable.empty()) return "a kernel thread or a process that is ending";
  if (BaseName(process.executable) == "systemd") return "a service manager";
  if (ManagesSessions(process.executable)) return "a program that holds the user's session";
  // A session leader with a terminal is the user's login shell or manager;
  // a session without one (cron, setsid) may be the job itself.
  if (process.stat.session == process.pid && process.stat.terminal != 0) {
    return "the leader of the session";
  }
  if (IsShell(process.executable) && process.stat.group != toucher.stat.group) {
    return "a shell of another process group";
  }
  return {};
}

std::vector<JobProcess> JobAncestors(const JobProcess& toucher, size_t most) {
  std::vector<JobProcess> ancestors;
  JobProcess child = toucher;
  while (ancestors.size() < most) {
    const pid_t parentPid = child.stat.parent;
    if (parentPid <= 1 || parentPid == toucher.pid) break;
    std::optional<JobProcess> parent =
        ProveProcess(parentPid, [](const StatFields&) { return true; });
    // The child still has that parent: the pid was the parent's all along.
    if (!parent || !child.Refresh() || child.stat.parent != parentPid) break;
    if (!Refusal(*parent, toucher).empty() ||
        (parent->stat.session == parent->pid && parent->stat.group != toucher.stat.group)) {
      break;
    }
    child = *parent;
    ancestors.push_back(std::move(*parent));
  }
  return ancestors;
}

namespace {

struct GroupSignal {
  pid_t group;
  uid_t user;
  int signal;
};

// The child of SignalGroupAsUser, sharing decoyd's memory: raw system calls
// only. Its exit status says whether the group was signalled (0).
int SignalGroupAsUserChild(void* argument) {
  const auto* request = static_cast<const GroupSignal*>(argument);
  // With every user its own, the child has no capability left (CAP_KILL
  // among them), so the kernel checks each member against the user.
  if (syscall(SYS_setresuid, request->user, request->user, request->user) != 0) return 2;
  return syscall(SYS_kill, -request->group, request->signal) == 0 ? 0 : 1;
}

// How long the child may take: two system calls, unless the user stopped it.
constexpr int kGroupSignalBoundMs = 200;

}  // namespace

bool SignalGroupAsUser(pid_t group, uid_t user, int signal) {
  if (group <= 1 || user == 0 || geteuid() != 0) return false;
  // A child of its own takes the user's identity, never a thread of decoyd:
  // the user may signal whatever has his identity, and a SIGKILL or SIGSTOP
  // sent to one thread acts on the whole daemon. The child shares decoyd's
  // memory (nothing is copied) with every signal blocked, so that no
  // handler runs in it; one the user stopped or that does not end in time
  // is killed, and nothing counts as sent.
  GroupSignal request{group, user, signal};
  alignas(64) char stack[16 * 1024];
  sigset_t all;
  sigset_t kept;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &kept);
  int pidfd = -1;
  const pid_t child =
      clone(SignalGroupAsUserChild, stack + sizeof stack, CLONE_VM | CLONE_PIDFD, &request, &pidfd);
  pthread_sigmask(SIG_SETMASK, &kept, nullptr);
  if (child < 0) return false;
  pollfd ended{pidfd, POLLIN, 0};
  int ready;
  do {
    ready = poll(&ended, 1, kGroupSignalBoundMs);
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
  siginfo_t status{};
  while (waitid(P_PIDFD, static_cast<id_t>(pidfd), &status, WEXITED | __WALL) != 0 &&
         errno == EINTR) {
  }
  close(pidfd);
  return status.si_code == CLD_EXITED && status.si_status == 0;
}

std::vector<JobProcess> CollectJob(const JobProcess& toucher, bool stopAsFound) {
  std::vector<JobProcess> job{toucher};
  std::unordered_set<pid_t> seen{toucher.pid};
  if (stopAsFound) Signal(toucher, SIGSTOP);
  // A process started by decoyd (the demo's walk) shares decoyd's group:
  // then only it and its descendants are the job.
  std::unordered_set<pid_t> groups;
  if (toucher.stat.group != getpgrp()) groups.insert(toucher.stat.group);
  std::unordered_set<pid_t> stoppedGroups;
  const auto take = [&](JobProcess process) {
    if (!seen.insert(process.pid).second) return false;
    if (!Refusal(process, toucher).empty()) {
      // Stopped with its whole group, it is let go on (however full the job).
      if (stoppedGroups.contains(process.stat.group)) Signal(process, SIGCONT);
      return false;
    }
    if (job.size() >= kMaxJob) return false;
    if (stopAsFound) Signal(process, SIGSTOP);
    job.push_back(std::move(process));
    return true;
  };

  // Up the tree first: the ancestors are what starts the job's next
  // processes (a shell's loop, xargs, find -exec).
  for (JobProcess& ancestor : JobAncestors(toucher)) {
    const pid_t group = ancestor.stat.group;
    if (!take(std::move(ancestor))) break;
    if (group != getpgrp()) groups.insert(group);
  }

  // The process groups of the job so far, each named by a proved member
  // (the toucher or an ancestor), stopped at once: a scan of /proc takes
  // milliseconds, in which a walker starts its next workers.
  if (stopAsFound) {
    for (pid_t group : groups) {
      if (SignalGroupAsUser(group, toucher.effectiveUser, SIGSTOP)) stoppedGroups.insert(group);
    }
  }
  for (pid_t pid : groups.empty() ? std::vector<pid_t>() : AllPids()) {
    if (seen.contains(pid)) continue;
    std::optional<JobProcess> member =
        ProveProcess(pid, [&](const StatFields& stat) { return groups.contains(stat.group); });
    if (member) take(std::move(*member));
  }

  // Down the tree from every member.
  std::deque<size_t> walk;
  for (size_t i = 0; i < job.size(); ++i) walk.push_back(i);
  while (!walk.empty() && job.size() < kMaxJob) {
    const size_t index = walk.front();
    walk.pop_front();
    const pid_t parentPid = job[index].pid;
    for (pid_t childPid : ChildrenOf(job[index])) {
      if (seen.contains(childPid)) continue;
      std::optional<JobProcess> found = ProveProcess(
          childPid, [parentPid](const StatFields& stat) { return stat.parent == parentPid; });
      if (!found || !job[index].Alive()) continue;
      if (take(std::move(*found))) walk.push_back(job.size() - 1);
    }
  }
  return job;
}

bool SyscallOpensForWriting(std::string_view line) {
  // "NR ARG1 ARG2 ... SP PC", the arguments in hexadecimal.
  std::vector<uint64_t> fields;
  while (!line.empty() && fields.size() < 7) {
    const size_t end = std::min(line.find(' '), line.size());
    std::string_view word = line.substr(0, end);
    line.remove_prefix(std::min(end + 1, line.size()));
    uint64_t value = 0;
    const int base = word.starts_with("0x") ? 16 : 10;
    if (base == 16) word.remove_prefix(2);
    if (std::from_chars(word.data(), word.data() + word.size(), value, base).ec != std::errc()) {
      return false;
    }
    fields.push_back(value);
  }
  if (fields.size() < 4) return false;
  uint64_t flags = 0;
  switch (static_cast<long>(fields[0])) {
#ifdef SYS_open
    case SYS_open:
      flags = fields[2];
      break;
#endif
#ifdef SYS_creat
    case SYS_creat:
      return true;
#endif
    case SYS_openat:
    case SYS_open_by_handle_at:
      flags = fields[3];
      break;
    default:
      return false;
  }
  return (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0;
}

bool WaitsInOpenForWriting(const JobProcess& process) {
  Descriptor tasks(openat(process.procDir->Get(), "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tasks.Valid()) return false;
  DIR* listing = fdopendir(tasks.Release());
  if (listing == nullptr) return false;
  bool writing = false;
  while (const dirent* entry = readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    const std::string name = std::string(entry->d_name) + "/syscall";
    if (SyscallOpensForWriting(ReadAt(dirfd(listing), name.c_str()))) writing = true;
  }
  closedir(listing);
  return writing;
}

}  // namespace Decoyd
