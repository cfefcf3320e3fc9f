#include "hosts/decoyd/respond/response.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hosts/decoyd/respond/cgroup_freezer.h"

namespace Decoyd {
namespace {

constexpr size_t kMaxRemembered = 4096;

// A pidfd this code opened, closed when it goes.
class OwnedPidfd {
 public:
  explicit OwnedPidfd(pid_t pid) : descriptor(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {
    error = descriptor < 0 ? errno : 0;
  }
  ~OwnedPidfd() {
    if (descriptor >= 0) close(descriptor);
  }
  OwnedPidfd(const OwnedPidfd&) = delete;
  OwnedPidfd& operator=(const OwnedPidfd&) = delete;
  int Get() const { return descriptor; }
  int Error() const { return error; }

 private:
  int descriptor;
  int error;
};

// Sends `signal` to the process: through `pidfd` when there is one, else by
// pid (kernels before 5.3), after checking that the pid still names the
// process whose start time was read.
bool SendSignal(pid_t pid, int pidfd, uint64_t startTime, int signal, std::string& error) {
  if (pidfd >= 0) {
    if (syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0) return true;
    error = std::strerror(errno);
    return false;
  }
  ProcessFacts now;
  if (!ReadProcessFacts(pid, now) || now.startTime != startTime) {
    error = "the process has ended";
    return false;
  }
  if (kill(pid, signal) == 0) return true;
  error = std::strerror(errno);
  return false;
}

bool Alive(int pidfd) {
  return pidfd < 0 || syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

std::string CgroupOf(pid_t pid) {
  ProcessFacts facts;
  return ReadProcessFacts(pid, facts) ? facts.cgroup : std::string();
}

// Why the cgroup `path` may not be frozen; empty when it may.
std::string FreezeRefusal(const std::string& path, pid_t self) {
  if (path.empty()) return "its cgroup is unknown";
  if (path == "/") return "it runs in the root cgroup";
  const struct {
    pid_t pid;
    const char* name;
  } kept[] = {{self, "decoyd"}, {getppid(), "decoyd's parent"}, {1, "init"}};
  for (const auto& process : kept) {
    const std::string theirs = CgroupOf(process.pid);
    if (!theirs.empty() && CgroupContains(path, theirs)) {
      return "its cgroup " + path + " also holds " + process.name;
    }
  }
  return {};
}

const char* Protected(pid_t pid, pid_t self) {
  if (pid == 1) return "init";
  if (pid == self) return "decoyd itself";
  if (pid == getppid()) return "decoyd's parent";
  return nullptr;
}

}  // namespace

Responder::Responder(ResponseAction action) : requested(action), self(getpid()) {}

ResponseResult Responder::Respond(pid_t pid, int pidfd) {
  ResponseResult result;
  result.action = requested;
  if (pid <= 0) {
    result.processUnknown = true;
    result.detail = "no response: the event source does not name the process";
    return result;
  }
  if (const char* which = Protected(pid, self)) {
    result.action = ResponseAction::kNone;
    result.detail = std::string("no response: pid ") + std::to_string(pid) + " is " + which +
                    ", which decoyd never acts on";
    return result;
  }
  std::optional<OwnedPidfd> owned;
  if (pidfd < 0) {
    owned.emplace(pid);
    pidfd = owned->Get();
    if (pidfd < 0 && owned->Error() != ENOSYS) {
      // Gone already (ESRCH): a process acted on before keeps its record.
      const auto known = taken.find(pid);
      if (known != taken.end()) {
        ResponseResult earlier = known->second.result;
        earlier.earlier = true;
        return earlier;
      }
      result.detail = "no response: pid " + std::to_string(pid) + " has ended";
      return result;
    }
  }
  ProcessFacts facts;
  const bool read = ReadProcessFacts(pid, facts) && Alive(pidfd);
  const auto known = taken.find(pid);
  if (known != taken.end() && (!read || known->second.startTime == facts.startTime)) {
    ResponseResult earlier = known->second.result;
    earlier.earlier = true;
    return earlier;
  }
  if (!read) {
    result.detail = "no response: pid " + std::to_string(pid) + " has ended";
    return result;
  }
  result = Act(pid, pidfd, facts);
  Remember(pid, facts.startTime, result);
  return result;
}

ResponseResult Responder::Act(pid_t pid, int pidfd, const ProcessFacts& facts) {
  ResponseResult result;
  result.action = requested;
  const std::string process = "pid " + std::to_string(pid);
  std::string error;
  std::string fallback;
  if (requested == ResponseAction::kFreeze) {
    const std::string mount = Cgroup2Mount();
    fallback =
        mount.empty() ? "there is no cgroup v2 hierarchy" : FreezeRefusal(facts.cgroup, self);
    if (fallback.empty()) {
      if (SetCgroupFrozen(mount, facts.cgroup, true, error)) {
        result.done = true;
        result.detail = "froze cgroup " + facts.cgroup + " of " + process;
        return result;
      }
      fallback = error;
    }
    // The process alone is stopped instead.
    result.action = ResponseAction::kStop;
  }
  const bool stop = result.action == ResponseAction::kStop;
  if (SendSignal(pid, pidfd, facts.startTime, stop ? SIGSTOP : SIGKILL, error)) {
    result.done = true;
    result.detail = (stop ? "stopped " : "killed ") + process;
    if (!fallback.empty()) result.detail += " alone (not its cgroup: " + fallback + ")";
  } else {
    result.detail = std::string("could not ") + (stop ? "stop " : "kill ") + process + ": " + error;
  }
  return result;
}

void Responder::Remember(pid_t pid, uint64_t startTime, const ResponseResult& result) {
  if (taken.size() >= kMaxRemembered) {
    // Forget the processes that have ended; when all still run, the oldest
    // records go with the rest.
    for (auto it = taken.begin(); it != taken.end();) {
      ProcessFacts facts;
      const bool same =
          ReadProcessFacts(it->first, facts) && facts.startTime == it->second.startTime;
      it = same ? std::next(it) : taken.erase(it);
    }
    if (taken.size() >= kMaxRemembered) taken.clear();
  }
  taken[pid] = {startTime, result};
}

ResumeResult Resume(pid_t pid) {
  ResumeResult result;
  const std::string process = "pid " + std::to_string(pid);
  OwnedPidfd pidfd(pid);
  ProcessFacts facts;
  if (pid <= 0 || (pidfd.Get() < 0 && pidfd.Error() != ENOSYS) || !ReadProcessFacts(pid, facts) ||
      !Alive(pidfd.Get())) {
    result.detail = "no process with " + process;
    return result;
  }
  std::string error;
  const std::string mount = Cgroup2Mount();
  if (!mount.empty() && !facts.cgroup.empty() && facts.cgroup != "/" &&
      CgroupFreezeRequested(mount, facts.cgroup).value_or(false)) {
    if (!SetCgroupFrozen(mount, facts.cgroup, false, error)) {
      result.detail = "cannot thaw cgroup " + facts.cgroup + " of " + process + ": " + error;
      return result;
    }
    result.done = true;
    result.detail = "thawed cgroup " + facts.cgroup + " of " + process;
  }
  if (facts.state == 'T') {
    if (!SendSignal(pid, pidfd.Get(), facts.startTime, SIGCONT, error)) {
      result.done = false;
      result.detail = "cannot continue " + process + ": " + error;
      return result;
    }
    result.detail += std::string(result.done ? "; " : "") + "continued " + process + " (SIGCONT)";
    result.done = true;
  }
  if (!result.done) result.detail = process + " is neither stopped nor in a frozen cgroup";
  return result;
}

}  // namespace Decoyd
