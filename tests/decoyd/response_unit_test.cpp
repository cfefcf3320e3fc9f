// decoyd's response pieces on their own: what it reads of a process in
// /proc, the exclusions, the cgroup mount, the healing schedule, the
// response and resume acting on real child processes, their command-line
// flags and their fields in the alert line.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "hosts/decoyd/alerts/alert.h"
#include "hosts/decoyd/cli/options.h"
#include "hosts/decoyd/cli/resume_command.h"
#include "hosts/decoyd/daemon/heal_schedule.h"
#include "hosts/decoyd/events/process_facts.h"
#include "hosts/decoyd/respond/cgroup_freezer.h"
#include "hosts/decoyd/respond/exclusions.h"
#include "hosts/decoyd/respond/response.h"
#include "hosts/decoyd/respond/touch_policy.h"

namespace Decoyd {
namespace {

using namespace std::chrono_literals;

// The line holds the real, effective, saved and filesystem ids in that order. Four different
// numbers make a swapped pair show up.
TEST(ProcessFacts, StatusUidsAreTheFourIdsOfTheUidLine) {
  const std::string status =
      "Name:\tcat\nUmask:\t0022\nState:\tS "
      "(sleeping)\nUid:\t1000\t1001\t1002\t1003\nGid:\t5\t5\t5\t5\n";
  const auto uids = ParseStatusUids(status);
  ASSERT_TRUE(uids.has_value());
  EXPECT_EQ(*uids, (std::array<uid_t, 4>{1000, 1001, 1002, 1003}));
  // A missing line, too few ids or an id that is not a number gives no value at all, so a caller
  // cannot take half-read ids for real ones. The Gid line must not stand in for the Uid line.
  EXPECT_FALSE(ParseStatusUids("Name:\tx\nGid:\t0\t0\t0\t0\n").has_value());
  EXPECT_FALSE(ParseStatusUids("Uid:\t1\t2\n").has_value());
  EXPECT_FALSE(ParseStatusUids("Uid:\t1\tx\t3\t4\n").has_value());
}

// The line beginning "0::" gives the path; without it the hierarchy named systemd does. Other v1
// hierarchies, such as memory, do not count, so a file with only those gives an empty path. That
// differs from "/", which is the root cgroup.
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
  // Each filler field holds its own number, 4 to 21, which puts 987654 at field 22. A reader that
  // miscounts by one would return 21 or 23 instead.
  for (int field = 4; field <= 21; ++field) tail += " " + std::to_string(field);
  char state = '?';
  uint64_t start = 0;
  // A command may itself contain parentheses and spaces, so the fields have to be counted from the
  // last closing one. Counted from the first, the text after "(evil)" would give '(' as the state.
  ASSERT_TRUE(ParseStat("42 (evil) (x) T" + tail + " 987654 23 24\n", state, start));
  EXPECT_EQ(state, 'T');
  EXPECT_EQ(start, 987654u);
  // The line breaks off before field 22, so there is no start time to return.
  EXPECT_FALSE(ParseStat("42 (short) S 1 2 3", state, start));
  EXPECT_FALSE(ParseStat("no parentheses", state, start));
  // What follows the command must begin with a one-letter state.
  EXPECT_FALSE(ParseStat(std::string("42 (x) \0") + tail + " 987654 23 24\n", state, start));
  // Two letters are refused rather than cut down to the first.
  EXPECT_FALSE(ParseStat("42 (x) TT" + tail + " 987654 23 24\n", state, start));
}

TEST(ProcessFacts, ReadsThisProcess) {
  ProcessFacts facts;
  ASSERT_TRUE(ReadProcessFacts(getpid(), facts));
  EXPECT_EQ(facts.pid, getpid());
  EXPECT_EQ(facts.uids[0], getuid());
  EXPECT_EQ(facts.uids[1], geteuid());
  // A process that reads its own entry is running at that moment, so 'R' is certain here.
  EXPECT_EQ(facts.state, 'R');
  EXPECT_GT(facts.startTime, 0u);
  // Pid 0 has no entry in /proc, so the read has to report failure.
  EXPECT_FALSE(ReadProcessFacts(0, facts));
}

TEST(ProcessFacts, CgroupContainsItselfAndWhatLiesBelowOnly) {
  EXPECT_TRUE(CgroupContains("/a.slice/b.service", "/a.slice/b.service"));
  EXPECT_TRUE(CgroupContains("/a.slice/b.service", "/a.slice/b.service/worker"));
  EXPECT_TRUE(CgroupContains("/", "/anything"));
  // A plain comparison of prefixes would accept b.service2. The match must end at the end of the
  // path or at a slash.
  EXPECT_FALSE(CgroupContains("/a.slice/b.service", "/a.slice/b.service2"));
  EXPECT_FALSE(CgroupContains("/a.slice/b.service", "/a.slice"));
}

// In a mountinfo line the mount point is the fifth field, while the filesystem type follows the
// lone hyphen. Optional fields such as shared:9 may stand before the hyphen, so the type cannot be
// found at a fixed position from the start.
TEST(CgroupFreezer, MountPointOfTheUnifiedHierarchy) {
  const std::string hybrid =
      "25 30 0:22 / /sys/fs/cgroup rw,nosuid shared:9 - tmpfs tmpfs ro,mode=755\n"
      "26 25 0:23 / /sys/fs/cgroup/unified rw,nosuid shared:10 - cgroup2 cgroup2 rw\n"
      "27 25 0:24 / /sys/fs/cgroup/memory rw shared:11 - cgroup cgroup rw,memory\n";
  // Only the second of the three lines has the type cgroup2. The third has the type cgroup, which
  // must not match as a shorter form of it.
  EXPECT_EQ(ParseCgroup2Mount(hybrid), "/sys/fs/cgroup/unified");
  EXPECT_EQ(ParseCgroup2Mount("30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw,nsdelegate\n"),
            "/sys/fs/cgroup");
  // The kernel writes a space in a path as a backslash and octal 040, which is 32. It has to be
  // decoded, or the folder could not be opened. The source "none" shows that the type decides, not
  // the source.
  EXPECT_EQ(ParseCgroup2Mount("31 1 0:27 / /mnt/my\\040groups rw - cgroup2 none rw\n"),
            "/mnt/my groups");
  // With v1 mounts alone the answer is empty, which stands for no unified hierarchy.
  EXPECT_EQ(ParseCgroup2Mount("27 25 0:24 / /sys/fs/cgroup/memory rw - cgroup cgroup rw\n"), "");
}

ProcessFacts FactsOf(std::array<uid_t, 4> uids, const std::string& cgroup) {
  ProcessFacts facts;
  facts.pid = 77;
  facts.uids = uids;
  facts.cgroup = cgroup;
  // The unit is worked out from the cgroup, so no row can pair a cgroup with a unit that does not
  // belong to it.
  facts.unit = ServiceUnitOf(cgroup);
  return facts;
}

// One matching rule is enough to exclude. The user rule asks for all four ids: {34, 34, 34, 34}
// matches, but {34, 0, 0, 0} and {1000, 34, 34, 34} do not. A set-user-ID program started by user
// 34 therefore does not pass as that user.
TEST(Exclusions, EachRuleExcludesOnlyWhatItNames) {
  const Exclusions exclusions({"/usr/bin/backup"}, {34}, {"indexer.service"});
  const ProcessFacts plain = FactsOf({1000, 1000, 1000, 1000}, "/user.slice/u.slice/s.scope");
  const struct {
    const char* name;
    std::string executable;
    ProcessFacts facts;
    // When this is false the facts are passed as null, as for a process that has gone. The program
    // rule still works then, because it needs only the path.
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
  // A program rule can be judged from the path alone. User and unit rules need the facts of the
  // process, so this tells when they have to be read.
  EXPECT_FALSE(Exclusions({"/a"}, {}, {}).NeedsFacts());
  EXPECT_TRUE(Exclusions({}, {5}, {}).NeedsFacts());
}

TEST(Exclusions, ReadsTheUidOfALiveProcess) {
  // This test runs with one user id in all four places.
  ASSERT_EQ(getuid(), geteuid());
  // This form takes a pid and reads the facts itself, so the rule is tried on real data from
  // /proc.
  EXPECT_TRUE(Exclusions({}, {getuid()}, {}).Excludes(getpid(), "/x"));
  EXPECT_FALSE(Exclusions({}, {getuid() + 1}, {}).Excludes(getpid(), "/x"));
}

TEST(HealSchedule, EveryFolderTogetherIsReplantedAtMostOncePerWindow) {
  using Clock = HealSchedule::Clock;
  // Times are handed in by the caller, so the test steps through 35 seconds without waiting.
  HealSchedule schedule(10s);
  const Clock::time_point t0 = Clock::now();
  EXPECT_FALSE(schedule.NextDue().has_value());
  EXPECT_TRUE(schedule.TakeDue(t0).empty());
  schedule.Request("/a", t0);
  schedule.Request("/a", t0 + 1ms);  // the same request again
  ASSERT_TRUE(schedule.NextDue().has_value());
  // Nothing has been replanted yet, so the first request is due at its own time, t0. The repeat 1
  // ms later neither moves that time nor adds a second entry.
  EXPECT_EQ(*schedule.NextDue(), t0);
  EXPECT_EQ(schedule.TakeDue(t0), std::vector<std::string>{"/a"});
  EXPECT_FALSE(schedule.NextDue().has_value());

  // Inside the window every folder waits for its end, and one replanting
  // serves all that asked: damage in three folders 1.2 s apart is one.
  schedule.Request("/b", t0 + 1200ms);
  schedule.Request("/a", t0 + 2400ms);
  schedule.Request("/c", t0 + 3600ms);
  // The last replanting was taken at t0, so the window ends at t0 + 10 s, whichever folder asked
  // and whenever it did within the window.
  EXPECT_EQ(*schedule.NextDue(), t0 + 10s);
  // Asking too early returns nothing and also loses nothing: the three folders are still there one
  // second later.
  EXPECT_TRUE(schedule.TakeDue(t0 + 9s).empty());
  // They come in order of name, although they were asked for as b, a, c.
  EXPECT_EQ(schedule.TakeDue(t0 + 10s), (std::vector<std::string>{"/a", "/b", "/c"}));
  EXPECT_FALSE(schedule.NextDue().has_value());

  // A request right after waits a whole window again; after one, at once.
  schedule.Request("/a", t0 + 11s);
  // The replanting at t0 + 10 s opened a new window, so a request at 11 s is due at 20 s.
  EXPECT_EQ(*schedule.NextDue(), t0 + 20s);
  EXPECT_EQ(schedule.TakeDue(t0 + 20s), std::vector<std::string>{"/a"});
  schedule.Request("/b", t0 + 35s);
  // The window opened at 20 s closed at 30 s, so a request at 35 s does not wait.
  EXPECT_EQ(*schedule.NextDue(), t0 + 35s);
}

// A child process that sleeps until it is killed, reaped when it goes.
class Sleeper {
 public:
  // The child must not leave this loop: if it returned from the constructor, it would run the rest
  // of the test a second time.
  Sleeper() {
    child = fork();
    if (child == 0) {
      for (;;) pause();
    }
  }
  ~Sleeper() {
    // The test for a positive pid matters: after a failed fork, or once Killed has reaped the
    // child, the value is -1, and kill with -1 signals every process the caller may signal.
    // SIGKILL also ends a child that is still stopped.
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
  }
  pid_t Pid() const { return child; }
  // The state letter of the child, once it is not running ('R') any more
  // than `limit` allows.
  char StateAfter(char awaited, std::chrono::milliseconds limit = 2s) const {
    // The state is polled until the awaited letter shows up or the time is over; then the last
    // letter seen is returned. Awaiting 'T' for 100 ms and getting 'S' therefore means that no
    // stop was seen in all that time.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ProcessFacts facts;
    while (std::chrono::steady_clock::now() < deadline) {
      // A process with no entry left gives '-'. One that has ended but is not yet reaped can still
      // be read.
      if (!ReadProcessFacts(child, facts)) return '-';
      if (facts.state == awaited) return awaited;
      std::this_thread::sleep_for(2ms);
    }
    return facts.state;
  }
  // True when the child ended by SIGKILL (within two seconds).
  bool Killed() {
    int status = 0;
    if (waitpid(child, &status, 0) != child) return false;
    // The child is reaped, so its pid may belong to someone else from now on. Clearing it keeps
    // the destructor from signalling that process.
    child = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

 private:
  pid_t child = -1;
};

// The responder keeps one record for each process it has acted on. The first touch stops the
// process; after Resume the next touch returns that record, with done still true, and sends no
// second stop.
TEST(Responder, StopsAProcessOnceAndResumeLetsItGoOn) {
  Sleeper sleeper;
  Responder responder(ResponseAction::kStop);
  const ResponseResult first = responder.Respond(sleeper.Pid());
  EXPECT_EQ(first.action, ResponseAction::kStop);
  EXPECT_TRUE(first.done) << first.detail;
  EXPECT_FALSE(first.earlier);
  EXPECT_EQ(first.detail, "stopped pid " + std::to_string(sleeper.Pid()));
  EXPECT_EQ(sleeper.StateAfter('T'), 'T');

  const ResumeResult resumed = Resume(sleeper.Pid());
  EXPECT_TRUE(resumed.done) << resumed.detail;
  EXPECT_EQ(sleeper.StateAfter('S'), 'S');

  // Its next touch gets the first record: a resumed process goes on.
  const ResponseResult second = responder.Respond(sleeper.Pid());
  EXPECT_TRUE(second.earlier);
  EXPECT_TRUE(second.done);
  // Asking for 'T' uses up the whole 100 ms, so a late stop would be noticed as well.
  EXPECT_EQ(sleeper.StateAfter('T', 100ms), 'S');

  // The process is already running, so there is nothing to undo, and Resume reports that as a
  // failure.
  const ResumeResult nothing = Resume(sleeper.Pid());
  EXPECT_FALSE(nothing.done);
  EXPECT_NE(nothing.detail.find("neither stopped nor"), std::string::npos) << nothing.detail;
}

TEST(Responder, KillsAndKeepsTheRecordAfterTheProcessIsGone) {
  Sleeper sleeper;
  // Copied first, because Killed clears the pid that the sleeper holds.
  const pid_t pid = sleeper.Pid();
  Responder responder(ResponseAction::kKill);
  const ResponseResult result = responder.Respond(pid);
  EXPECT_TRUE(result.done) << result.detail;
  EXPECT_EQ(result.action, ResponseAction::kKill);
  EXPECT_TRUE(sleeper.Killed());
  // By now the pid is reaped, so only the stored record can supply this answer. A reaped pid
  // without a record gives "has ended" instead, as the next test shows.
  const ResponseResult later = responder.Respond(pid);
  EXPECT_TRUE(later.earlier) << later.detail;
  EXPECT_EQ(later.action, ResponseAction::kKill);
}

TEST(Responder, NeverActsOnInitItselfOrItsParentAndSaysWhenTheProcessIsUnknown) {
  Responder responder(ResponseAction::kKill);
  // For these three the action becomes kNone, since nothing was tried. For an unknown process,
  // below, the result keeps the configured action, so the two cases can be told apart.
  for (const pid_t pid : {pid_t{1}, getpid(), getppid()}) {
    const ResponseResult result = responder.Respond(pid);
    EXPECT_EQ(result.action, ResponseAction::kNone) << pid;
    EXPECT_FALSE(result.done) << pid;
    EXPECT_NE(result.detail.find("never acts on"), std::string::npos) << result.detail;
  }
  // Pid 0 stands for an event whose process is not known.
  const ResponseResult unknown = responder.Respond(0);
  EXPECT_TRUE(unknown.processUnknown);
  EXPECT_FALSE(unknown.done);
  EXPECT_EQ(unknown.action, ResponseAction::kKill);

  pid_t ended = fork();
  if (ended == 0) _exit(0);
  // Reaped before the call, so the pid has no entry left in /proc, not even that of a zombie.
  waitpid(ended, nullptr, 0);
  const ResponseResult gone = responder.Respond(ended);
  EXPECT_FALSE(gone.done);
  EXPECT_NE(gone.detail.find("has ended"), std::string::npos) << gone.detail;
}

TEST(Responder, FreezeOfACgroupThatHoldsTheCallerStopsTheProcessAlone) {
  // The child shares this process's cgroup: freezing it would freeze the
  // responder too.
  Sleeper sleeper;
  Responder responder(ResponseAction::kFreeze);
  const ResponseResult result = responder.Respond(sleeper.Pid());
  // The result names what was really done, not what was configured: kFreeze was asked for and
  // kStop is reported. The detail carries the reason.
  EXPECT_EQ(result.action, ResponseAction::kStop);
  EXPECT_TRUE(result.done) << result.detail;
  EXPECT_NE(result.detail.find(" alone (not its cgroup: "), std::string::npos) << result.detail;
  EXPECT_EQ(sleeper.StateAfter('T'), 'T');
}

// Exclusions are looked at before the response. An excluded touch therefore has no response at
// all, which is different from one that was tried and failed.
TEST(TouchPolicy, AnExcludedTouchGetsNoResponseAnotherIsRespondedToOnce) {
  Sleeper trusted;
  Sleeper other;
  TouchPolicy policy(Exclusions({"/usr/bin/backup"}, {}, {}), ResponseAction::kStop);
  FileEvent event;
  event.path = "/d/decoy.txt";
  event.pid = trusted.Pid();
  event.executable = "/usr/bin/backup";
  event.executableConfirmed = true;
  const TouchPolicy::Verdict excluded = policy.Decide(event);
  EXPECT_TRUE(excluded.excluded);
  EXPECT_FALSE(excluded.response.has_value());
  EXPECT_EQ(trusted.StateAfter('T', 100ms), 'S');

  // Only the pid and the program change; the path stays the same, so the different verdict comes
  // from who touched the decoy.
  event.pid = other.Pid();
  event.executable = "/usr/bin/evil";
  const TouchPolicy::Verdict first = policy.Decide(event);
  EXPECT_FALSE(first.excluded);
  ASSERT_TRUE(first.response.has_value());
  EXPECT_TRUE(first.response->done);
  EXPECT_EQ(other.StateAfter('T'), 'T');
  event.operation = FileOperation::kWrite;
  // A different operation by the same process does not count as new: the record of the first touch
  // is returned.
  EXPECT_TRUE(policy.Decide(event).response->earlier);

  // With kNone the touch is not excluded and yet has no response. Both fields are needed to tell
  // this case from an exclusion.
  TouchPolicy alertOnly(Exclusions(), ResponseAction::kNone);
  const TouchPolicy::Verdict plain = alertOnly.Decide(event);
  EXPECT_FALSE(plain.excluded);
  EXPECT_FALSE(plain.response.has_value());
}

TEST(Resume, AMissingProcessIsAFailureAndItsLineSaysSo) {
  pid_t ended = fork();
  if (ended == 0) _exit(0);
  // The child is reaped first, so Resume meets a pid with no process behind it.
  waitpid(ended, nullptr, 0);
  const ResumeResult result = Resume(ended);
  EXPECT_FALSE(result.done);
  rapidjson::Document line;
  // The executable is passed empty, so the line leaves the field out instead of writing an empty
  // string.
  line.Parse(FormatResumeLine(ended, "", result).c_str());
  ASSERT_TRUE(line.IsObject());
  EXPECT_STREQ(line["event"]["action"].GetString(), "resume");
  EXPECT_STREQ(line["event"]["outcome"].GetString(), "failure");
  EXPECT_EQ(line["process"]["pid"].GetInt(), ended);
  EXPECT_FALSE(line["process"].HasMember("executable"));
}

// Both ok and error go back through references, so a test can look at a refused command line as
// well as at an accepted one. The arguments begin with the first real one, without a program name.
Options Parse(std::vector<const char*> arguments, bool& ok, std::string& error) {
  Options options;
  ok = ParseOptions(static_cast<int>(arguments.size()), arguments.data(), options, error);
  return options;
}

TEST(ResponseOptions, FlagsAndValues) {
  bool ok = false;
  std::string error;
  // Both ways of giving a value are mixed here, as a separate argument and after an equals sign,
  // and a repeated flag adds to its list. The name root becomes uid 0, and the bare unit name
  // backup becomes backup.service.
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
  EXPECT_EQ(resume.resumePid, 4242);
  EXPECT_EQ(resume.alertFile, "/x");
  // Without arguments no response is configured: acting on processes has to be asked for.
  EXPECT_EQ(Parse({}, ok, error).respond, ResponseAction::kNone);
}

// Each row is refused for one reason, and only a part of the message is compared. The first two
// rows give the same conflict in either order. Events from inotify do not name a process, so there
// would be nothing to respond to.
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
      {{"resume"}, "resume needs the process id"},
      {{"resume", "abc"}, "resume takes a process id"},
      {{"resume", "0"}, "resume takes a process id"},
      {{"resume", "12", "13"}, "unexpected argument"},
      {{"status", "--respond", "stop"}, "does not apply"},
  };
  for (const auto& entry : refused) {
    // Starts as true, so a parser that forgot to set it would fail the check.
    bool ok = true;
    std::string error;
    Parse(entry.arguments, ok, error);
    EXPECT_FALSE(ok) << entry.message;
    EXPECT_NE(error.find(entry.message), std::string::npos) << error;
  }
}

TEST(ResponseOptions, HelpNamesEveryFlagAndWarnsOfTheHoles) {
  const std::string help = UsageText();
  // These pieces are compared letter by letter with the help text, so a reworded flag line or
  // warning has to be changed here too.
  for (const char* text :
       {"--respond ACTION", "--heal", "--ignore-exe PATH", "--ignore-uid UID",
        "--ignore-unit NAME.service", "resume PID", "hole an attacker can aim"}) {
    EXPECT_NE(help.find(text), std::string::npos) << text;
  }
}

// The line is parsed again, so the checks look at fields and do not depend on their order or
// spacing.
rapidjson::Document LineOf(const Alert& alert) {
  rapidjson::Document document;
  document.Parse(FormatAlertLine(alert).c_str());
  return document;
}

// The outcome follows from the response: an unknown process gives "unknown"; otherwise done gives
// "success" and its absence "failure". The last row shows that a denied access does not change
// this.
TEST(ResponseAlertLine, RecordsTheActionAndWhetherItWorked) {
  const struct {
    const char* name;
    // The rows fill this by position, and several neighbouring members are booleans. Reordering
    // the members would change what the rows mean without an error from the compiler.
    ResponseResult response;
    bool denied;
    const char* outcome;
    const char* action;
  } cases[] = {
      {"stopped",
       {ResponseAction::kStop, true, false, false, "stopped pid 7"},
       false,
       "success",
       "stop"},
      {"failed",
       {ResponseAction::kKill, false, false, false, "could not kill pid 7"},
       false,
       "failure",
       "kill"},
      {"protected",
       {ResponseAction::kNone, false, false, false, "no response"},
       false,
       "failure",
       "none"},
      {"unknown",
       {ResponseAction::kStop, false, true, false, "no response"},
       false,
       "unknown",
       "stop"},
      {"denied and stopped",
       {ResponseAction::kStop, true, false, false, "stopped pid 7"},
       true,
       "success",
       "stop"},
  };
  for (const auto& entry : cases) {
    Alert alert;
    alert.event.path = "/d/decoy.txt";
    // The pid is 0 where the row says the process is unknown, so the event and its response agree.
    alert.event.pid = entry.response.processUnknown ? 0 : 7;
    alert.source = "fanotify";
    alert.denied = entry.denied;
    alert.response = entry.response;
    const rapidjson::Document line = LineOf(alert);
    ASSERT_TRUE(line.IsObject()) << entry.name;
    EXPECT_STREQ(line["event"]["outcome"].GetString(), entry.outcome) << entry.name;
    const rapidjson::Value& response = line["decoy"]["response"];
    EXPECT_STREQ(response["action"].GetString(), entry.action) << entry.name;
    EXPECT_EQ(response["done"].GetBool(), entry.response.done) << entry.name;
    EXPECT_STREQ(response["detail"].GetString(), entry.response.detail.c_str()) << entry.name;
    // The detail appears twice in the line, as a field of its own and inside the readable message.
    EXPECT_NE(std::string(line["message"].GetString()).find("; response: " + entry.response.detail),
              std::string::npos)
        << entry.name;
  }
  Alert plain;
  plain.event.path = "/d/decoy.txt";
  const rapidjson::Document line = LineOf(plain);
  // Without a response both fields are left out, so a reader can tell an alert with no response
  // from one whose response failed.
  EXPECT_FALSE(line["decoy"].HasMember("response"));
  EXPECT_FALSE(line["event"].HasMember("outcome"));
}

}  // namespace
}  // namespace Decoyd
