// Sleeper: a child process for the response's tests to act on.
// One thread; the child is killed and reaped when the Sleeper goes.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "hosts/decoyd/events/process_facts.h"

namespace Decoyd {

// A child process that sleeps until it is killed, reaped when it goes.
class Sleeper {
 public:
  Sleeper() {
    child = fork();
    if (child == 0) {
      for (;;) pause();
    }
  }
  ~Sleeper() {
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
  }
  pid_t Pid() const { return child; }
  // The state letter of the child, once it is not running ('R') any more
  // than `limit` allows.
  char StateAfter(char awaited, std::chrono::milliseconds limit = std::chrono::seconds(2)) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ProcessFacts facts;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!ReadProcessFacts(child, facts)) return '-';
      if (facts.state == awaited) return awaited;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return facts.state;
  }
  // True when the child ended by SIGKILL (within two seconds).
  bool Killed() {
    int status = 0;
    if (waitpid(child, &status, 0) != child) return false;
    child = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  pid_t child = -1;
};

}  // namespace Decoyd
