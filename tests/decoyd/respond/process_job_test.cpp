// What the response reads of the processes of a job: the fields of a stat
// line, whether the open a process waits in writes, and the stop of a
// whole process group with a user's own right.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "hosts/decoyd/respond/process_job.h"
#include "tests/decoyd/support/decoyd_process.h"

namespace Decoyd {
namespace {

using namespace std::chrono_literals;

TEST(ProcessJob, StatFieldsPastACommandWithParentheses) {
  const auto fields = ParseStatFields(
      "42 (a) b (c)) T 7 40 30 34817 40 4194560 0 0 0 0 0 0 0 0 20 0 1 0 123456 0 0");
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(fields->state, 'T');
  EXPECT_EQ(fields->parent, 7);
  EXPECT_EQ(fields->group, 40);
  EXPECT_EQ(fields->session, 30);
  EXPECT_EQ(fields->terminal, 34817);
  EXPECT_EQ(fields->startTime, 123456u);
  for (const char* bad : {"", "42 (a)", "42 (a) S x 1 1 0", "42 (a) S 1 1 1 0 1 2 3"}) {
    EXPECT_FALSE(ParseStatFields(bad).has_value()) << bad;
  }
}

TEST(ProcessJob, AnOpenWritesWhenItsFlagsWriteOrTruncate) {
  char line[128];
  const auto openat = [&line](unsigned flags) {
    std::snprintf(line, sizeof line, "%d 0xffffff9c 0x7ffc10 0x%x 0x1b6 0x0 0x0 0x7ffc 0x7f00",
                  SYS_openat, flags);
    return std::string(line);
  };
  const struct {
    std::string text;
    bool writes;
  } cases[] = {
      {openat(O_RDONLY), false},
      {openat(O_RDONLY | O_CLOEXEC | O_NOFOLLOW), false},
      {openat(O_WRONLY), true},
      {openat(O_RDWR | O_CLOEXEC), true},
      {openat(O_RDONLY | O_TRUNC), true},
      {std::to_string(SYS_open) + " 0x7ffc10 0x1 0x0 0x0 0x0 0x0 0x7ffc 0x7f00", true},
      {std::to_string(SYS_open) + " 0x7ffc10 0x0 0x0 0x0 0x0 0x0 0x7ffc 0x7f00", false},
      {std::to_string(SYS_creat) + " 0x7ffc10 0x1b6 0x0 0x0 0x0 0x0 0x7ffc 0x7f00", true},
      // A read that has the flags' place holding write bits is no open.
      {std::to_string(SYS_read) + " 0x3 0x7ffc10 0x1 0x0 0x0 0x0 0x7ffc 0x7f00", false},
      {"running", false},
      {"", false},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(SyscallOpensForWriting(entry.text), entry.writes) << entry.text;
  }
}

// Each member of one process group, by the identity it runs with, and
// whether a user could stop it himself.
TEST(ProcessJob, AGroupIsStoppedOnlyWhereItsUserCouldStopIt) {
  if (geteuid() != 0) GTEST_SKIP() << "other users' processes need root to be made";
  DecoydTest::TestUser attacker("dq26a"), other("dq26o");
  ASSERT_TRUE(attacker.made && other.made);
  const struct {
    const char* name;
    uid_t real, effective, saved;
    bool stopped;
  } members[] = {
      {"the user's own process", attacker.uid, attacker.uid, attacker.uid, true},
      {"a set-user-ID program he started", attacker.uid, 0, 0, true},
      {"root's process", 0, 0, 0, false},
      {"another user's process", other.uid, other.uid, other.uid, false},
      {"root's, acting as the user", 0, attacker.uid, 0, false},
  };
  // A leader of root's holds the group; each member joins it as it starts.
  const pid_t leader = fork();
  if (leader == 0) {
    setpgid(0, 0);
    for (;;) pause();
  }
  ASSERT_GT(leader, 0);
  setpgid(leader, leader);
  std::vector<pid_t> pids;
  for (const auto& member : members) {
    const pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, leader);
      if (syscall(SYS_setresuid, member.real, member.effective, member.saved) != 0) _exit(125);
      for (;;) pause();
    }
    setpgid(pid, leader);
    pids.push_back(pid);
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(SignalGroupAsUser(leader, 0, SIGSTOP)) << "root's right is not a user's";
  EXPECT_TRUE(SignalGroupAsUser(leader, attacker.uid, SIGSTOP));
  uid_t real = 1, effective = 1, saved = 1;
  ASSERT_EQ(syscall(SYS_getresuid, &real, &effective, &saved), 0);
  EXPECT_EQ(real + effective + saved, 0u) << "the thread is root again";
  std::this_thread::sleep_for(100ms);
  for (size_t i = 0; i < pids.size(); ++i) {
    EXPECT_EQ(DecoydTest::ProcessState(pids[i]) == 'T', members[i].stopped) << members[i].name;
  }
  EXPECT_NE(DecoydTest::ProcessState(leader), 'T') << "root's leader";
  EXPECT_FALSE(SignalGroupAsUser(leader, other.uid + 1000, SIGSTOP)) << "a group with none of his";
  kill(-leader, SIGKILL);
  for (size_t i = 0; i <= pids.size(); ++i) wait(nullptr);
}

}  // namespace
}  // namespace Decoyd
