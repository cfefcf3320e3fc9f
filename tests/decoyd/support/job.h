// Job: a process group of child processes for the response's tests to act
// on, and the waits on their states. One thread; the whole group is killed
// and reaped when the Job goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hosts/decoyd/base/descriptor.h"
#include "hosts/decoyd/events/file_event.h"
#include "hosts/decoyd/events/process_facts.h"

namespace Decoyd {

using namespace std::chrono_literals;

// A child in a process group of its own that forks `helpers` children (one
// of them in a session of its own, still a descendant), all sleeping until
// killed; the whole group is killed and reaped when it goes.
class Job {
 public:
  explicit Job(int helpers = 2) {
    int ready[2];
    if (pipe(ready) != 0) return;
    leader = fork();
    if (leader == 0) {
      setpgid(0, 0);
      for (int i = 0; i < helpers; ++i) {
        if (fork() == 0) {
          if (i == 1) setsid();
          for (;;) pause();
        }
      }
      [[maybe_unused]] const ssize_t said = write(ready[1], "x", 1);
      for (;;) pause();
    }
    setpgid(leader, leader);
    char byte = 0;
    [[maybe_unused]] const ssize_t heard = read(ready[0], &byte, 1);
    close(ready[0]);
    close(ready[1]);
    pidfd = static_cast<int>(syscall(SYS_pidfd_open, leader, 0));
  }
  ~Job() {
    for (pid_t pid : Members()) kill(pid, SIGKILL);
    if (leader > 0) {
      kill(leader, SIGKILL);
      waitpid(leader, nullptr, 0);
    }
    if (pidfd >= 0) close(pidfd);
  }
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  pid_t Leader() const { return leader; }
  // The leader and its children.
  std::vector<pid_t> Members() const {
    std::vector<pid_t> pids{leader};
    std::ifstream children("/proc/" + std::to_string(leader) + "/task/" + std::to_string(leader) +
                           "/children");
    for (pid_t pid; children >> pid;) pids.push_back(pid);
    return pids;
  }
  // A touch of `path` by the leader, as fanotify reports it.
  FileEvent Touch(FileOperation operation, const std::string& path = "/d/decoy.txt") const {
    FileEvent event;
    event.operation = operation;
    event.path = path;
    event.pid = leader;
    event.pidfd = std::make_shared<const Descriptor>(fcntl(pidfd, F_DUPFD_CLOEXEC, 0));
    return event;
  }

 private:
  pid_t leader = -1;
  int pidfd = -1;
};

inline char StateOf(pid_t pid) {
  ProcessFacts facts;
  return ReadProcessFacts(pid, facts) ? facts.state : '-';
}

// Whether every one of `pids` reaches `state` within `limit`.
inline bool AllReach(const std::vector<pid_t>& pids, char state,
                     std::chrono::milliseconds limit = 2s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (std::ranges::all_of(pids, [state](pid_t pid) { return StateOf(pid) == state; })) {
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

}  // namespace Decoyd
