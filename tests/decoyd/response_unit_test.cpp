// decoyd's response pieces on their own: what it reads of a process in
// /proc, the exclusions, the cgroup mount, the healing schedule, the
// response and resume acting on real child processes, their command-line
// flags and their fields in the alert line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "hosts/decoyd/alerts/alert.h"
#include "hosts/decoyd/cli/options.h"
#include "hosts/decoyd/cli/resume_command.h"
#include "hosts/decoyd/daemon/heal_schedule.h"
#include "hosts/decoyd/events/process_facts.h"
#include "hosts/decoyd/respond/cgroup_freezer.h"
#include "hosts/decoyd/respond/exclusions.h"
#include "hosts/decoyd/respond/process_job.h"
#include "hosts/decoyd/respond/response.h"
#include "hosts/decoyd/respond/touch_policy.h"
#include "tests/decoyd/ecs_check.h"

namespace Decoyd {
namespace {

using namespace std::chrono_literals;

TEST(ProcessFacts, StatusUidsAreTheFourIdsOfTheUidLine) {
  const std::string status =
      "Name:\tcat\nUmask:\t0022\nState:\tS "
      "(sleeping)\nUid:\t1000\t1001\t1002\t1003\nGid:\t5\t5\t5\t5\n";
  const auto uids = ParseStatusUids(status);
  ASSERT_TRUE(uids.has_value());
  EXPECT_EQ(*uids, (std::array<uid_t, 4>{1000, 1001, 1002, 1003}));
  EXPECT_FALSE(ParseStatusUids("Name:\tx\nGid:\t0\t0\t0\t0\n").has_value());
  EXPECT_FALSE(ParseStatusUids("Uid:\t1\t2\n").has_value());
  EXPECT_FALSE(ParseStatusUids("Uid:\t1\tx\t3\t4\n").has_value());
}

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
  for (int field = 4; field <= 21; ++field) tail += " " + std::to_string(field);
  char state = '?';
  uint64_t start = 0;
  ASSERT_TRUE(ParseStat("42 (evil) (x) T" + tail + " 987654 23 24\n", state, start));
  EXPECT_EQ(state, 'T');
  EXPECT_EQ(start, 987654u);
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
  EXPECT_EQ(facts.state, 'R');
  EXPECT_GT(facts.startTime, 0u);
  EXPECT_FALSE(ReadProcessFacts(0, facts));
}

TEST(ProcessFacts, CgroupContainsItselfAndWhatLiesBelowOnly) {
  EXPECT_TRUE(CgroupContains("/a.slice/b.service", "/a.slice/b.service"));
  EXPECT_TRUE(CgroupContains("/a.slice/b.service", "/a.slice/b.service/worker"));
  EXPECT_TRUE(CgroupContains("/", "/anything"));
  EXPECT_FALSE(CgroupContains("/a.slice/b.service", "/a.slice/b.service2"));
  EXPECT_FALSE(CgroupContains("/a.slice/b.service", "/a.slice"));
}

TEST(CgroupFreezer, MountPointOfTheUnifiedHierarchy) {
  const std::string hybrid =
      "25 30 0:22 / /sys/fs/cgroup rw,nosuid shared:9 - tmpfs tmpfs ro,mode=755\n"
      "26 25 0:23 / /sys/fs/cgroup/unified rw,nosuid shared:10 - cgroup2 cgroup2 rw\n"
      "27 25 0:24 / /sys/fs/cgroup/memory rw shared:11 - cgroup cgroup rw,memory\n";
  EXPECT_EQ(ParseCgroup2Mount(hybrid), "/sys/fs/cgroup/unified");
  EXPECT_EQ(ParseCgroup2Mount("30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw,nsdelegate\n"),
            "/sys/fs/cgroup");
  EXPECT_EQ(ParseCgroup2Mount("31 1 0:27 / /mnt/my\\040groups rw - cgroup2 none rw\n"),
            "/mnt/my groups");
  EXPECT_EQ(ParseCgroup2Mount("27 25 0:24 / /sys/fs/cgroup/memory rw - cgroup cgroup rw\n"), "");
}

ProcessFacts FactsOf(std::array<uid_t, 4> uids, const std::string& cgroup) {
  ProcessFacts facts;
  facts.pid = 77;
  facts.uids = uids;
  facts.cgroup = cgroup;
  facts.unit = ServiceUnitOf(cgroup);
  return facts;
}

TEST(Exclusions, EachRuleExcludesOnlyWhatItNames) {
  const Exclusions exclusions({"/usr/bin/backup"}, {34}, {"indexer.service"});
  const ProcessFacts plain = FactsOf({1000, 1000, 1000, 1000}, "/user.slice/u.slice/s.scope");
  const struct {
    const char* name;
    std::string executable;
    ProcessFacts facts;
    bool known;
    bool excluded;
  } cases[] = {
      {"by program", "/usr/bin/backup", plain, true, true},
      {"by program, process gone", "/usr/bin/backup", plain, false, true},
      {"other program", "/usr/bin/cat", plain, true, false},
      {"by user", "/usr/bin/cat", FactsOf({34, 34, 34, 34}, "/x"), true, true},
      {"user only real", "/usr/bin/cat", FactsOf({34, 0, 0, 0}, "/x"), true, false},
      {"user only effective", "/usr/bin/cat", FactsOf({1000, 34, 34, 34}, "/x"), true, false},
      {"by unit", "/usr/bin/cat", FactsOf({0, 0, 0, 0}, "/system.slice/indexer.service"), true,
       true},
      {"below the unit", "/usr/bin/cat", FactsOf({0, 0, 0, 0}, "/system.slice/indexer.service/w"),
       true, true},
      {"user's unit of that name", "/usr/bin/cat",
       FactsOf({1000, 1000, 1000, 1000},
               "/user.slice/user-1000.slice/user@1000.service/app.slice/indexer.service"),
       true, false},
      {"unknown process", "", plain, false, false},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(exclusions.Excludes(entry.executable, entry.known ? &entry.facts : nullptr),
              entry.excluded)
        << entry.name;
  }
  EXPECT_TRUE(Exclusions().Empty());
  EXPECT_FALSE(Exclusions({"/a"}, {}, {}).NeedsFacts());
  EXPECT_TRUE(Exclusions({}, {5}, {}).NeedsFacts());
}

TEST(Exclusions, ReadsTheUidOfALiveProcess) {
  // This test runs with one user id in all four places.
  ASSERT_EQ(getuid(), geteuid());
  EXPECT_TRUE(Exclusions({}, {getuid()}, {}).Excludes(getpid(), "/x"));
  EXPECT_FALSE(Exclusions({}, {getuid() + 1}, {}).Excludes(getpid(), "/x"));
}

TEST(HealSchedule, EveryFolderTogetherIsReplantedAtMostOncePerWindow) {
  using Clock = HealSchedule::Clock;
  HealSchedule schedule(10s);
  const Clock::time_point t0 = Clock::now();
  EXPECT_FALSE(schedule.NextDue().has_value());
  EXPECT_TRUE(schedule.TakeDue(t0).empty());
  schedule.Request("/a", t0);
  schedule.Request("/a", t0 + 1ms);  // the same request again
  ASSERT_TRUE(schedule.NextDue().has_value());
  EXPECT_EQ(*schedule.NextDue(), t0);
  EXPECT_EQ(schedule.TakeDue(t0), std::vector<std::string>{"/a"});
  EXPECT_FALSE(schedule.NextDue().has_value());

  // Inside the window every folder waits for its end, and one replanting
  // serves all that asked: damage in three folders 1.2 s apart is one.
  schedule.Request("/b", t0 + 1200ms);
  schedule.Request("/a", t0 + 2400ms);
  schedule.Request("/c", t0 + 3600ms);
  EXPECT_EQ(*schedule.NextDue(), t0 + 10s);
  EXPECT_TRUE(schedule.TakeDue(t0 + 9s).empty());
  EXPECT_EQ(schedule.TakeDue(t0 + 10s), (std::vector<std::string>{"/a", "/b", "/c"}));
  EXPECT_FALSE(schedule.NextDue().has_value());

  // A request right after waits a whole window again; after one, at once.
  schedule.Request("/a", t0 + 11s);
  EXPECT_EQ(*schedule.NextDue(), t0 + 20s);
  EXPECT_EQ(schedule.TakeDue(t0 + 20s), std::vector<std::string>{"/a"});
  schedule.Request("/b", t0 + 35s);
  EXPECT_EQ(*schedule.NextDue(), t0 + 35s);
}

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

char StateOf(pid_t pid) {
  ProcessFacts facts;
  return ReadProcessFacts(pid, facts) ? facts.state : '-';
}

// Whether every one of `pids` reaches `state` within `limit`.
bool AllReach(const std::vector<pid_t>& pids, char state, std::chrono::milliseconds limit = 2s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (std::ranges::all_of(pids, [state](pid_t pid) { return StateOf(pid) == state; })) {
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

TEST(Responder, StopsTheWholeJobHoldsItAgainstSigcontAndResumeLetsItGo) {
  Job job;
  Job bystander;
  const std::vector<pid_t> members = job.Members();
  ASSERT_EQ(members.size(), 3u);
  Responder responder(ResponseAction::kStop, false);
  const ResponseResult first = responder.Respond(job.Touch(FileOperation::kWrite), geteuid());
  EXPECT_TRUE(first.done) << first.detail;
  EXPECT_EQ(first.processesActedOn, 3u) << first.detail;
  EXPECT_TRUE(first.incidentId.starts_with("inc-")) << first.incidentId;
  EXPECT_TRUE(AllReach(members, 'T')) << first.detail;
  EXPECT_TRUE(AllReach(bystander.Members(), 'S'));

  // A member continued by someone is stopped again by the holder.
  kill(members[2], SIGCONT);
  EXPECT_TRUE(AllReach({members[2]}, 'S', 500ms));
  responder.Hold();
  EXPECT_TRUE(AllReach(members, 'T'));

  // A further touch by a member acts again, in the same incident.
  const ResponseResult again = responder.Respond(job.Touch(FileOperation::kOpen), geteuid());
  EXPECT_EQ(again.incidentId, first.incidentId);
  EXPECT_TRUE(again.done);

  const ResumeResult resumed = Resume(first.incidentId);
  EXPECT_TRUE(resumed.done) << resumed.detail;
  EXPECT_EQ(std::set<pid_t>(resumed.resumed.begin(), resumed.resumed.end()),
            std::set<pid_t>(members.begin(), members.end()));
  EXPECT_EQ(resumed.incidentId, first.incidentId);
  responder.Hold();
  EXPECT_TRUE(AllReach(members, 'S'));
  const std::vector<IncidentSummary> summaries = responder.TakeSummaries(false);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].id, first.incidentId);
  EXPECT_EQ(summaries[0].touches, 2u);
  EXPECT_EQ(summaries[0].processes.size(), 3u);
  EXPECT_TRUE(summaries[0].ended);
  // Let go: its later touches are alerted with that record.
  const ResponseResult later = responder.Respond(job.Touch(FileOperation::kWrite), geteuid());
  EXPECT_TRUE(later.earlier) << later.detail;
  EXPECT_TRUE(AllReach(members, 'S', 100ms));
}

TEST(Responder, KillEndsTheWholeJob) {
  Job job;
  const std::vector<pid_t> members = job.Members();
  Responder responder(ResponseAction::kKill, false);
  const ResponseResult result = responder.Respond(job.Touch(FileOperation::kDelete), geteuid());
  EXPECT_TRUE(result.done) << result.detail;
  EXPECT_EQ(result.action, ResponseAction::kKill);
  int status = 0;
  ASSERT_EQ(waitpid(job.Leader(), &status, 0), job.Leader());
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // The helpers (reparented once the leader went) end too.
  EXPECT_TRUE(AllReach({members[1], members[2]}, '-'));
}

TEST(Responder, ReadsOtherUsersAndEndedProcessesGetNoResponse) {
  Job job;
  const std::vector<pid_t> members = job.Members();
  const struct {
    const char* name;
    FileOperation operation;
    uid_t owner;
    bool onRead;
    bool acts;
  } cases[] = {
      {"a read-only open", FileOperation::kOpen, geteuid(), false, false},
      {"a read", FileOperation::kRead, geteuid(), false, false},
      {"a read with --respond-on-read", FileOperation::kRead, geteuid(), true, true},
      {"an attribute change", FileOperation::kAttributes, geteuid(), false, true},
  };
  for (const auto& entry : cases) {
    Responder responder(ResponseAction::kStop, entry.onRead);
    const ResponseResult result = responder.Respond(job.Touch(entry.operation), entry.owner);
    EXPECT_EQ(result.done, entry.acts) << entry.name << ": " << result.detail;
    EXPECT_EQ(result.notCalledFor, !entry.acts) << entry.name;
    EXPECT_TRUE(AllReach(members, entry.acts ? 'T' : 'S', entry.acts ? 2s : 100ms)) << entry.name;
    if (entry.acts) {
      EXPECT_TRUE(Resume(result.incidentId).done) << entry.name;
    }
    EXPECT_TRUE(AllReach(members, 'S')) << entry.name;
  }

  // Gone before the response: nothing is done, and the result says so.
  pid_t ended = fork();
  if (ended == 0) _exit(0);
  FileEvent event;
  event.operation = FileOperation::kWrite;
  event.pid = ended;
  event.pidfd =
      std::make_shared<const Descriptor>(static_cast<int>(syscall(SYS_pidfd_open, ended, 0)));
  waitpid(ended, nullptr, 0);
  Responder responder(ResponseAction::kKill, false);
  const ResponseResult gone = responder.Respond(event, geteuid());
  EXPECT_TRUE(gone.processEnded);
  EXPECT_FALSE(gone.done);
  EXPECT_NE(gone.detail.find("process ended"), std::string::npos) << gone.detail;
  event.pidfd.reset();
  EXPECT_TRUE(responder.Respond(event, geteuid()).processUnknown);
}

TEST(Responder, AProcessOfAnotherUserThanTheOwnerIsOnlyAlerted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t other = fork();
  if (other == 0) {
    setpgid(0, 0);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
    [[maybe_unused]] const ssize_t said = write(ready[1], "x", 1);
    for (;;) pause();
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  FileEvent event;
  event.operation = FileOperation::kWrite;
  event.pid = other;
  event.pidfd =
      std::make_shared<const Descriptor>(static_cast<int>(syscall(SYS_pidfd_open, other, 0)));
  Responder responder(ResponseAction::kKill, true);
  // The owner is someone else; root's own touch would be answered.
  const ResponseResult result = responder.Respond(event, 4242);
  EXPECT_TRUE(result.notCalledFor) << result.detail;
  EXPECT_NE(result.detail.find("another user"), std::string::npos) << result.detail;
  EXPECT_TRUE(AllReach({other}, 'S', 200ms)) << StateOf(other);
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
}

TEST(Responder, FreezeMovesTheJobIntoDecoydsOwnCgroupAndResumeMovesItBack) {
  const std::string mount = Cgroup2Mount();
  if (geteuid() != 0 || mount.empty()) GTEST_SKIP() << "needs root and a cgroup v2 hierarchy";
  Job job;
  const std::vector<pid_t> members = job.Members();
  ProcessFacts before;
  ASSERT_TRUE(ReadProcessFacts(job.Leader(), before));
  Responder responder(ResponseAction::kFreeze, false);
  const ResponseResult result = responder.Respond(job.Touch(FileOperation::kWrite), geteuid());
  ASSERT_TRUE(result.done) << result.detail;
  EXPECT_EQ(result.action, ResponseAction::kFreeze) << result.detail;
  const std::string cgroup = std::string(kFreezerSlice) + "/incident-" + result.incidentId;
  for (pid_t pid : members) {
    ProcessFacts facts;
    ASSERT_TRUE(ReadProcessFacts(pid, facts));
    EXPECT_EQ(facts.cgroup, cgroup) << pid;
  }
  EXPECT_EQ(CgroupFreezeRequested(mount, cgroup), std::optional<bool>(true));
  // The cgroup the job came from (this test's own) is not frozen.
  EXPECT_NE(CgroupFreezeRequested(mount, before.cgroup), std::optional<bool>(true));
  // The holder keeps it; a SIGCONT does not thaw it.
  kill(members[1], SIGCONT);
  responder.Hold();
  EXPECT_EQ(CgroupFreezeRequested(mount, cgroup), std::optional<bool>(true));

  const ResumeResult resumed = Resume(std::to_string(members[1]));
  EXPECT_TRUE(resumed.done) << resumed.detail;
  EXPECT_EQ(resumed.incidentId, result.incidentId);
  EXPECT_NE(resumed.detail.find("thawed"), std::string::npos) << resumed.detail;
  for (pid_t pid : members) {
    ProcessFacts facts;
    ASSERT_TRUE(ReadProcessFacts(pid, facts));
    EXPECT_EQ(facts.cgroup, before.cgroup) << pid;
  }
  EXPECT_TRUE(AllReach(members, 'S'));
  EXPECT_FALSE(std::filesystem::exists(mount + cgroup));
}

TEST(TouchPolicy, AnExcludedTouchGetsNoResponseAnotherIsRespondedTo) {
  Job trusted;
  Job other;
  TouchPolicy policy(Exclusions({"/usr/bin/backup"}, {}, {}), ResponseAction::kStop);
  FileEvent event = trusted.Touch(FileOperation::kWrite, "/");
  event.executable = "/usr/bin/backup";
  event.executableConfirmed = true;
  const TouchPolicy::Verdict excluded = policy.Decide(event);
  EXPECT_TRUE(excluded.excluded);
  EXPECT_FALSE(excluded.response.has_value());
  EXPECT_TRUE(AllReach(trusted.Members(), 'S', 100ms));

  // The decoy lies in "/", root's folder; the test process's user is root or
  // the folder's owner only when it is root.
  if (geteuid() != 0) return;
  event = other.Touch(FileOperation::kWrite, "/decoy.txt");
  event.executable = "/usr/bin/evil";
  event.executableConfirmed = true;
  const TouchPolicy::Verdict first = policy.Decide(event);
  EXPECT_FALSE(first.excluded);
  ASSERT_TRUE(first.response.has_value());
  EXPECT_TRUE(first.response->done) << first.response->detail;
  EXPECT_TRUE(AllReach(other.Members(), 'T'));
  EXPECT_TRUE(Resume(first.response->incidentId).done);

  TouchPolicy alertOnly(Exclusions(), ResponseAction::kNone);
  const TouchPolicy::Verdict plain = alertOnly.Decide(event);
  EXPECT_FALSE(plain.excluded);
  EXPECT_FALSE(plain.response.has_value());
}

TEST(Resume, AMissingProcessOrIncidentIsAFailureAndItsLineSaysSo) {
  pid_t ended = fork();
  if (ended == 0) _exit(0);
  waitpid(ended, nullptr, 0);
  for (const std::string& target : {std::to_string(ended), std::string("inc-0000000000000000")}) {
    const ResumeResult result = Resume(target);
    EXPECT_FALSE(result.done) << target;
    rapidjson::Document line;
    line.Parse(FormatResumeLine(target, result).c_str());
    ASSERT_TRUE(line.IsObject());
    EXPECT_STREQ(line["event"]["action"].GetString(), "resume");
    EXPECT_STREQ(line["event"]["outcome"].GetString(), "failure");
    EXPECT_STREQ(line["decoy"]["resume_target"].GetString(), target.c_str());
    EXPECT_EQ(line["decoy"]["resumed_pids"].Size(), 0u);
    EXPECT_FALSE(line.HasMember("process"));
  }
}

Options Parse(std::vector<const char*> arguments, bool& ok, std::string& error) {
  Options options;
  ok = ParseOptions(static_cast<int>(arguments.size()), arguments.data(), options, error);
  return options;
}

TEST(ResponseOptions, FlagsAndValues) {
  bool ok = false;
  std::string error;
  const Options options =
      Parse({"run", "--respond", "freeze", "--ignore-uid", "34", "--ignore-uid=root",
             "--ignore-unit", "backup", "--ignore-unit=indexer.service", "--heal"},
            ok, error);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(options.respond, ResponseAction::kFreeze);
  EXPECT_EQ(options.ignoredUids, (std::vector<uid_t>{34, 0}));
  EXPECT_EQ(options.ignoredUnits, (std::vector<std::string>{"backup.service", "indexer.service"}));
  EXPECT_TRUE(options.heal);

  const Options resume = Parse({"resume", "4242", "--alert-file", "/x"}, ok, error);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(resume.command, Command::kResume);
  EXPECT_EQ(resume.resumeTarget, "4242");
  EXPECT_EQ(Parse({"resume", "inc-00ab"}, ok, error).resumeTarget, "inc-00ab");
  EXPECT_TRUE(Parse({"--respond", "stop", "--respond-on-read"}, ok, error).respondOnRead);
  EXPECT_EQ(resume.alertFile, "/x");
  EXPECT_EQ(Parse({}, ok, error).respond, ResponseAction::kNone);
}

TEST(ResponseOptions, RefusedCommandLines) {
  const struct {
    std::vector<const char*> arguments;
    const char* message;
  } refused[] = {
      {{"--respond", "stop", "--source", "inotify"}, "--respond needs fanotify"},
      {{"--source=inotify", "--respond=kill"}, "--respond needs fanotify"},
      {{"--respond", "suspend"}, "--respond takes none, stop, kill or freeze"},
      {{"--heal", "--keep"}, "--heal cannot be used with --keep"},
      {{"--heal", "--mode", "0"}, "--heal replants with planting mode 1"},
      {{"demo", "--heal"}, "does not apply"},
      {{"--ignore-uid", "no-such-user-dq16"}, "--ignore-uid takes"},
      {{"--ignore-uid", "-3"}, "--ignore-uid takes"},
      {{"--ignore-unit", "backup.socket"}, "--ignore-unit takes"},
      {{"--ignore-unit", "a/b.service"}, "--ignore-unit takes"},
      {{"--ignore-unit", ".service"}, "--ignore-unit takes"},
      {{"resume"}, "resume needs the incident id or the process id"},
      {{"resume", "abc"}, "resume takes an incident id (inc-...) or a process id"},
      {{"resume", "0"}, "resume takes an incident id (inc-...) or a process id"},
      {{"resume", "12", "13"}, "unexpected argument"},
      {{"status", "--respond", "stop"}, "does not apply"},
  };
  for (const auto& entry : refused) {
    bool ok = true;
    std::string error;
    Parse(entry.arguments, ok, error);
    EXPECT_FALSE(ok) << entry.message;
    EXPECT_NE(error.find(entry.message), std::string::npos) << error;
  }
}

TEST(ResponseOptions, HelpNamesEveryFlagAndWarnsOfTheHoles) {
  const std::string help = UsageText();
  for (const char* text : {"--respond ACTION", "--heal", "--ignore-exe PATH", "--ignore-uid UID",
                           "--ignore-unit NAME.service", "resume INCIDENT|PID", "--respond-on-read",
                           "hole an attacker can aim", "never another"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text;
  }
}

rapidjson::Document LineOf(const Alert& alert) {
  rapidjson::Document document;
  document.Parse(FormatAlertLine(alert).c_str());
  return document;
}

TEST(ResponseAlertLine, RecordsTheActionAndWhetherItWorked) {
  const auto result = [](ResponseAction action, bool done, const char* detail) {
    ResponseResult made;
    made.action = action;
    made.done = done;
    made.detail = detail;
    if (done) {
      made.incidentId = "inc-0123456789abcdef";
      made.processesActedOn = 3;
    }
    return made;
  };
  ResponseResult unknown = result(ResponseAction::kStop, false, "no response");
  unknown.processUnknown = true;
  ResponseResult ended = result(ResponseAction::kStop, false, "no response: process ended");
  ended.processEnded = true;
  ResponseResult read = result(ResponseAction::kNone, false, "none: only alerted");
  read.notCalledFor = true;
  const struct {
    const char* name;
    ResponseResult response;
    bool denied;
    const char* outcome;  // null: no event.outcome
    const char* action;
  } cases[] = {
      {"stopped", result(ResponseAction::kStop, true, "stopped 3 processes"), false, "success",
       "stop"},
      {"failed", result(ResponseAction::kKill, false, "could not act"), false, "failure", "kill"},
      {"protected", result(ResponseAction::kNone, false, "no response"), false, "failure", "none"},
      {"unknown", unknown, false, "unknown", "stop"},
      {"ended", ended, false, "failure", "stop"},
      {"not called for", read, false, nullptr, "none"},
      {"denied and stopped", result(ResponseAction::kStop, true, "stopped 3 processes"), true,
       "success", "stop"},
  };
  for (const auto& entry : cases) {
    Alert alert;
    alert.event.path = "/d/decoy.txt";
    alert.event.pid = entry.response.processUnknown ? 0 : 7;
    alert.source = "fanotify";
    alert.denied = entry.denied;
    alert.response = entry.response;
    const rapidjson::Document line = LineOf(alert);
    ASSERT_TRUE(line.IsObject()) << entry.name;
    if (entry.outcome != nullptr) {
      EXPECT_STREQ(line["event"]["outcome"].GetString(), entry.outcome) << entry.name;
    } else {
      EXPECT_EQ(line["event"].HasMember("outcome"), entry.denied) << entry.name;
    }
    const rapidjson::Value& response = line["decoy"]["response"];
    EXPECT_EQ(line["decoy"].HasMember("incident"), entry.response.done) << entry.name;
    if (entry.response.done) {
      EXPECT_STREQ(line["decoy"]["incident"]["id"].GetString(), "inc-0123456789abcdef");
      EXPECT_EQ(response["processes"].GetUint64(), 3u) << entry.name;
    }
    EXPECT_EQ(response.HasMember("process_ended"), entry.response.processEnded) << entry.name;
    EXPECT_STREQ(response["action"].GetString(), entry.action) << entry.name;
    EXPECT_EQ(response["done"].GetBool(), entry.response.done) << entry.name;
    EXPECT_STREQ(response["detail"].GetString(), entry.response.detail.c_str()) << entry.name;
    EXPECT_NE(std::string(line["message"].GetString()).find("; response: " + entry.response.detail),
              std::string::npos)
        << entry.name;
  }
  Alert plain;
  plain.event.path = "/d/decoy.txt";
  const rapidjson::Document line = LineOf(plain);
  EXPECT_FALSE(line["decoy"].HasMember("response"));
  EXPECT_FALSE(line["event"].HasMember("outcome"));
}

TEST(ResponseAlertLine, AnIncidentIsOneLineOfItsOwnAndEveryLineKeepsToTheSchema) {
  IncidentSummary incident;
  incident.id = "inc-0123456789abcdef";
  incident.action = ResponseAction::kFreeze;
  incident.firstTouch = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000));
  incident.lastTouch = incident.firstTouch + 1500ms;
  incident.touches = 4;
  incident.processes = {40, 41, 42};
  incident.files = {"/d/a.docx", "/d/b.pdf"};
  incident.ended = true;
  rapidjson::Document line;
  ASSERT_EQ(DecoydTest::ParseStrictly(FormatIncidentLine(incident.lastTouch, incident), line), "");
  EXPECT_EQ(DecoydTest::EcsViolations(line), "");
  EXPECT_STREQ(line["event"]["action"].GetString(), "incident");
  EXPECT_STREQ(line["event"]["start"].GetString(), Rfc3339(incident.firstTouch).c_str());
  EXPECT_STREQ(line["event"]["end"].GetString(), Rfc3339(incident.lastTouch).c_str());
  const rapidjson::Value& told = line["decoy"]["incident"];
  EXPECT_STREQ(told["id"].GetString(), "inc-0123456789abcdef");
  EXPECT_STREQ(told["action"].GetString(), "freeze");
  EXPECT_EQ(told["touches"].GetUint64(), 4u);
  EXPECT_EQ(told["pids"].Size(), 3u);
  EXPECT_EQ(told["files"].Size(), 2u);
  EXPECT_TRUE(told["ended"].GetBool());

  // An alert of the incident names it, and keeps to the schema too.
  Alert alert;
  alert.event.path = "/d/a.docx";
  alert.event.pid = 42;
  alert.source = "fanotify";
  ResponseResult response;
  response.action = ResponseAction::kFreeze;
  response.done = true;
  response.incidentId = incident.id;
  response.processesActedOn = 3;
  response.detail = "froze pid 42 and 2 more of its job";
  alert.response = response;
  ASSERT_EQ(DecoydTest::ParseStrictly(FormatAlertLine(alert), line), "");
  EXPECT_EQ(DecoydTest::EcsViolations(line), "");
  EXPECT_STREQ(line["decoy"]["incident"]["id"].GetString(), "inc-0123456789abcdef");
}

}  // namespace
}  // namespace Decoyd
