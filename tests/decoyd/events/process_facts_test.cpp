// What decoyd reads of a process in /proc: its user ids, cgroup, service
// unit, state and start time; and its ids asked of its pidfd.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "hosts/decoyd/events/process_facts.h"

namespace Decoyd {
namespace {

TEST(ProcessFacts, StatusUidsAreTheFourIdsOfTheUidLine) {
  // Four different values, so that ids taken in the wrong order would show.
  const std::string status =
      "Name:\tcat\nUmask:\t0022\nState:\tS "
      "(sleeping)\nUid:\t1000\t1001\t1002\t1003\nGid:\t5\t5\t5\t5\n";
  const auto uids = ParseStatusUids(status);
  ASSERT_TRUE(uids.has_value());
  EXPECT_EQ(*uids, (std::array<uid_t, 4>{1000, 1001, 1002, 1003}));
  // No Uid line, too few ids, or an id that is no number: each gives nothing at all, not a partly
  // filled answer.
  EXPECT_FALSE(ParseStatusUids("Name:\tx\nGid:\t0\t0\t0\t0\n").has_value());
  EXPECT_FALSE(ParseStatusUids("Uid:\t1\t2\n").has_value());
  EXPECT_FALSE(ParseStatusUids("Uid:\t1\tx\t3\t4\n").has_value());
}

// Both lines are required, in either order. A missing or unreadable parent refuses the whole
// status even when the ids are good, and so does a short Uid line.
TEST(ProcessFacts, StatusCredentialsAreTheUidLineAndTheParent) {
  const struct {
    const char* status;
    bool read;
  } cases[] = {
      {"Name:\tcat\nPPid:\t77\nUid:\t1000\t1001\t1002\t1003\n", true},
      {"Uid:\t1000\t1001\t1002\t1003\nPPid:\t77\n", true},
      {"Name:\tcat\nUid:\t1000\t1001\t1002\t1003\n", false},
      {"PPid:\tx\nUid:\t1000\t1001\t1002\t1003\n", false},
      {"PPid:\t77\nUid:\t1000\n", false},
  };
  for (const auto& entry : cases) {
    const auto ids = ParseStatusIds(entry.status);
    ASSERT_EQ(ids.has_value(), entry.read) << entry.status;
    if (!ids) continue;
    EXPECT_EQ(ids->uids, (std::array<uid_t, 4>{1000, 1001, 1002, 1003}));
    EXPECT_EQ(ids->parent, 77);
  }
}

// A child with four different user ids, asked of its pidfd and read in its
// status: the same answer.
TEST(ProcessFacts, APidfdTellsTheIdsAndCgroupOfItsProcess) {
  if (geteuid() != 0) GTEST_SKIP() << "a process with four user ids needs root to be made";
  const pid_t child = fork();
  if (child == 0) {
    // Sets the real, effective and saved ids. The filesystem id follows the effective one, so the
    // status should show 1001, 1002, 1003, 1002.
    if (syscall(SYS_setresuid, 1001, 1002, 1003) != 0) _exit(1);
    for (;;) pause();
  }
  ASSERT_GT(child, 0);
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
  ASSERT_GE(pidfd, 0);
  std::optional<ProcessIds> read;
  // The child changes its ids in its own time, so its status is read again until the real id is
  // 1001, for five seconds at most.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    read = ReadProcessIds(ProcessFolder(child), -1);
    if (read && read->uids[0] == 1001) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Asked only after the wait, so that the pidfd and the status are compared after the same change
  // of ids.
  const std::optional<ProcessIds> asked = IdsOfPidfd(pidfd);
  // The second read takes the cgroup path kept by its id, where one was kept.
  ProcessFacts first;
  ProcessFacts second;
  // Without an answer from the pidfd there are no ids to pass on, and factsRead is simply false;
  // the skip below comes before it is checked.
  const bool factsRead = asked && ReadProcessFacts(ProcessFolder(child), *asked, first) &&
                         ReadProcessFacts(ProcessFolder(child), *asked, second);
  std::string cgroupFile;
  ProcessFolder(child).Read("cgroup", 4096, cgroupFile);
  // Everything needed from the child has been read by now. It is ended before the checks below,
  // since a failed ASSERT or a skip returns at once and would leave it in its endless pause.
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(pidfd);
  ASSERT_TRUE(read && read->uids[0] == 1001) << "the child did not take its ids";
  EXPECT_EQ(read->uids, (std::array<uid_t, 4>{1001, 1002, 1003, 1002}));
  EXPECT_EQ(read->parent, getpid());
  // Skipping only here means that a kernel without the request still has the status reading
  // checked.
  if (!asked) GTEST_SKIP() << "this kernel does not answer PIDFD_GET_INFO (Linux 6.13 and later)";
  EXPECT_EQ(asked->uids, read->uids);
  EXPECT_EQ(asked->parent, read->parent);
  ASSERT_TRUE(factsRead);
  EXPECT_EQ(first.cgroup, ParseCgroupPath(cgroupFile));
  EXPECT_EQ(second.cgroup, first.cgroup);
  struct stat folder {};
  // The comparison is left out where the kernel gave no cgroup id or the path is not found below
  // /sys/fs/cgroup.
  if (asked->cgroupId != 0 && stat(("/sys/fs/cgroup" + first.cgroup).c_str(), &folder) == 0) {
    EXPECT_EQ(asked->cgroupId, folder.st_ino) << "the id is the cgroup folder's inode";
  }
}

// With no "0::" line the name=systemd line is used, and the lines of other controllers never are:
// a file with only memory gives an empty path. Empty means not found, while "/" is a real answer,
// the root cgroup.
TEST(ProcessFacts, CgroupPathIsTheUnifiedOneOrTheSystemManagersNamedOne) {
  const struct {
    const char* file;
    const char* path;
  } cases[] = {
      {"0::/system.slice/backup.service\n", "/system.slice/backup.service"},
      {"12:memory:/x\n1:name=systemd:/system.slice/a.service\n0::/system.slice/a.service\n",
       "/system.slice/a.service"},
      {"9:name=systemd:/user.slice/user-1000.slice/session-2.scope\n4:memory:/m\n",
       "/user.slice/user-1000.slice/session-2.scope"},
      {"0::/\n", "/"},
      {"4:memory:/only-v1\n", ""},
      {"", ""},
  };
  for (const auto& entry : cases) EXPECT_EQ(ParseCgroupPath(entry.file), entry.path) << entry.file;
}

TEST(ProcessFacts, ServiceUnitIsTheOutermostServiceSoAUserCannotNameOne) {
  const struct {
    const char* cgroup;
    const char* unit;
  } cases[] = {
      {"/system.slice/backup.service", "backup.service"},
      {"/system.slice/backup.service/worker", "backup.service"},
      {"/custom.slice/indexer.service", "indexer.service"},
      // A user's own unit named like a system service stays the user's.
      {"/user.slice/user-1000.slice/user@1000.service/app.slice/backup.service",
       "user@1000.service"},
      {"/user.slice/user-1000.slice/session-3.scope", ""},
      {"/system.slice/x.service.d", ""},
      {"/", ""},
      {"", ""},
  };
  for (const auto& entry : cases)
    EXPECT_EQ(ServiceUnitOf(entry.cgroup), entry.unit) << entry.cgroup;
}

TEST(ProcessFacts, StatGivesStateAndStartTimePastACommandWithParentheses) {
  // Fields 3 (state) to 22 (start time) after "pid (comm)".
  std::string tail;
  // Each filler field holds its own number, so a parser off by one field would give 21 or 23 as
  // the start time and not 987654.
  for (int field = 4; field <= 21; ++field) tail += " " + std::to_string(field);
  char state = '?';
  uint64_t start = 0;
  // The command here is "evil) (x", so the state has to be sought after the last closing
  // parenthesis. Stopping at the first would take "(x)" for the state.
  ASSERT_TRUE(ParseStat("42 (evil) (x) T" + tail + " 987654 23 24\n", state, start));
  EXPECT_EQ(state, 'T');
  EXPECT_EQ(start, 987654u);
  // Ends at field 6, long before the start time in field 22.
  EXPECT_FALSE(ParseStat("42 (short) S 1 2 3", state, start));
  EXPECT_FALSE(ParseStat("no parentheses", state, start));
  // What follows the command must begin with a one-letter state.
  EXPECT_FALSE(ParseStat(std::string("42 (x) \0") + tail + " 987654 23 24\n", state, start));
  EXPECT_FALSE(ParseStat("42 (x) TT" + tail + " 987654 23 24\n", state, start));
}

TEST(ProcessFacts, ReadsThisProcess) {
  ProcessFacts facts;
  ASSERT_TRUE(ReadProcessFacts(getpid(), facts));
  EXPECT_EQ(facts.pid, getpid());
  EXPECT_EQ(facts.uids[0], getuid());
  EXPECT_EQ(facts.uids[1], geteuid());
  // The process is running while it reads its own state, so no other letter can be expected.
  EXPECT_EQ(facts.state, 'R');
  EXPECT_GT(facts.startTime, 0u);
  // Pid 0 names no process folder, so reading its facts fails.
  EXPECT_FALSE(ReadProcessFacts(0, facts));
}

// A plain prefix is not enough: "/a.slice/b.service" also begins "/a.slice/b.service2", which is a
// sibling. The match must end at a slash or at the end of the path, and the root contains every
// path.
TEST(ProcessFacts, CgroupContainsItselfAndWhatLiesBelowOnly) {
  EXPECT_TRUE(CgroupContains("/a.slice/b.service", "/a.slice/b.service"));
  EXPECT_TRUE(CgroupContains("/a.slice/b.service", "/a.slice/b.service/worker"));
  EXPECT_TRUE(CgroupContains("/", "/anything"));
  EXPECT_FALSE(CgroupContains("/a.slice/b.service", "/a.slice/b.service2"));
  EXPECT_FALSE(CgroupContains("/a.slice/b.service", "/a.slice"));
}

}  // namespace
}  // namespace Decoyd
