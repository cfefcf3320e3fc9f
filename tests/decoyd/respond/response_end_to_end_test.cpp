// decoyd's response run as root with fanotify against a walker that
// rewrites files at full speed, started as an unprivileged user who owns
// the folders: --respond stop, kill and freeze, decoyd resume, exclusions
// by user and by service, --heal; and the command lines decoyd refuses.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "tests/decoyd/support/decoyd_process.h"

namespace DecoydTest {
namespace {

constexpr const char* kUserFileText = "an ordinary file of the user\n";
constexpr int kUserFiles = 20;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool Root() {
  return geteuid() == 0 && FanotifyAvailable();
}

// A cgroup (v2) made for one test under the unified hierarchy, removed with
// whatever it still holds.
class TemporaryCgroup {
 public:
  explicit TemporaryCgroup(const std::string& relative) {
    const std::string mount = UnifiedMount();
    if (mount.empty()) return;
    path = mount + "/" + relative;
    std::error_code code;
    std::filesystem::create_directories(path, code);
    made = !code && std::filesystem::exists(path + "/cgroup.freeze");
  }
  ~TemporaryCgroup() {
    if (!made) return;
    std::ofstream(path + "/cgroup.freeze") << "0";
    std::ofstream(path + "/cgroup.kill") << "1";
    for (int i = 0; i < 200 && rmdir(path.c_str()) != 0; ++i) usleep(5000);
    // The parents made for it are left when they hold others.
    const std::string mount = UnifiedMount();
    for (auto parent = std::filesystem::path(path).parent_path(); parent.string() != mount;
         parent = parent.parent_path()) {
      if (rmdir(parent.c_str()) != 0) break;
    }
  }
  TemporaryCgroup(const TemporaryCgroup&) = delete;
  TemporaryCgroup& operator=(const TemporaryCgroup&) = delete;

  bool Made() const { return made; }
  std::string Procs() const { return path + "/cgroup.procs"; }
  bool Frozen() const {
    return ReadText(path + "/cgroup.events").find("frozen 1") != std::string::npos;
  }
  std::vector<pid_t> Members() const {
    std::vector<pid_t> pids;
    std::istringstream in(ReadText(Procs()));
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
  }

  static std::string UnifiedMount() {
    std::istringstream lines(ReadText("/proc/self/mountinfo"));
    for (std::string line; std::getline(lines, line);) {
      const size_t separator = line.find(" - cgroup2 ");
      if (separator == std::string::npos) continue;
      std::istringstream fields(line);
      std::string id, parent, device, root, mountPoint;
      fields >> id >> parent >> device >> root >> mountPoint;
      return mountPoint;
    }
    return {};
  }

 private:
  std::string path;
  bool made = false;
};

void EndChild(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Waits (at most `limit`) until `pid` is in state `state`.
bool AwaitState(pid_t pid, char state, std::chrono::milliseconds limit = 2s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ProcessState(pid) == state) return true;
    std::this_thread::sleep_for(2ms);
  }
  return ProcessState(pid) == state;
}

// A child process that takes the user's identity (and, when given, joins
// a cgroup first), then runs `program`, in the process group `group` (0: a
// group of its own, as a shell gives each job).
pid_t SpawnAs(const TestUser& user, const std::vector<std::string>& program, int output,
              const std::string& cgroupProcs = {}, pid_t group = 0) {
  const pid_t child = fork();
  if (child != 0) {
    setpgid(child, group);
    return child;
  }
  setpgid(0, group);
  if (!cgroupProcs.empty()) {
    std::ofstream join(cgroupProcs);
    join << getpid() << std::flush;
    if (!join) _exit(126);
  }
  if (output >= 0) dup2(output, STDOUT_FILENO);
  if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(125);
  std::vector<char*> argv;
  for (const std::string& word : program) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  _exit(127);
}

// The walker rewriting the Documents folder, its progress read from a pipe.
class Walker {
 public:
  Walker(const TestUser& user, const std::string& folder, const std::string& order = "name",
         const std::string& cgroupProcs = {}, pid_t group = 0) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    child = SpawnAs(user, {ReachableByAll(DECOYD_TEST_WALKER), order, folder}, ends[1], cgroupProcs,
                    group);
    close(ends[1]);
    progress = ends[0];
    fcntl(progress, F_SETFL, O_NONBLOCK);
  }
  ~Walker() {
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    if (progress >= 0) close(progress);
  }
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  pid_t Pid() const { return child; }
  // Waits (at most `limit`) for the walker to end; its wait status, -1 when
  // it did not end.
  int Wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(child, &status, WNOHANG) == child) {
        child = -1;
        return status;
      }
      std::this_thread::sleep_for(2ms);
    }
    return -1;
  }

 private:
  pid_t child = -1;
  int progress = -1;
};

// Whether the time `a` is after `b`.
bool Later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// A sandbox whose profile belongs to `user`, with many ordinary files of
// hers in Documents.
class UserSandbox : public Sandbox {
 public:
  explicit UserSandbox(const TestUser& user, int files = kUserFiles) {
    chmod(Root().c_str(), 0755);
    for (int i = 0; i < files; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "/file-%03d.txt", i);
      std::ofstream(Documents() + name) << kUserFileText;
    }
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(Drive() + "/Users/alice")) {
      lchown(entry.path().c_str(), user.uid, user.gid);
    }
    lchown((Drive() + "/Users/alice").c_str(), user.uid, user.gid);
  }
  // The ordinary files whose bytes are no longer what they were, of those
  // last changed after `after` (the kernel's coarse clock).
  // A walker's own copies beside them (file-001.txt.locked) are not theirs.
  size_t UserFilesRewritten(timespec after = {}) const {
    size_t rewritten = 0;
    for (const auto& entry : std::filesystem::directory_iterator(Documents())) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("file-") || !name.ends_with(".txt")) continue;
      struct stat status {};
      if (stat(entry.path().c_str(), &status) != 0 || !Later(status.st_mtim, after)) continue;
      rewritten += ReadText(entry.path().string()) != kUserFileText;
    }
    return rewritten;
  }
  // When a walk started at `start` first touched a decoy: the earliest
  // change since then of a decoy or of a copy made beside one (X.locked);
  // `start` when none changed.
  timespec FirstDecoyChange(timespec start) const {
    std::optional<timespec> first;
    for (const std::string& decoy : DecoysInDocuments()) {
      for (const std::string& path : {decoy, decoy + ".locked"}) {
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0 || !Later(status.st_mtim, start)) continue;
        if (!first || Later(*first, status.st_mtim)) first = status.st_mtim;
      }
    }
    return first.value_or(start);
  }
  std::vector<std::string> Run(const std::vector<std::string>& extra) const {
    std::vector<std::string> arguments = RunArguments("fanotify", WriteRules());
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }
};

class ResponseTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!Root()) GTEST_SKIP() << "the response tests need root and fanotify";
  }
};

// The first alert about `pid` (any process when 0) within `limit`; with
// `responded`, the first that tells of a response (one with event.outcome:
// a read of a decoy calls for none).
std::optional<rapidjson::Document> AlertAbout(Daemon& daemon, pid_t pid,
                                              std::chrono::milliseconds limit = 2s,
                                              bool responded = true) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto alert = daemon.NextAlert(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    if (!alert) break;
    // The incident's own line tells no touch.
    if (Text(*alert, "event.action") == "incident") continue;
    if ((pid == 0 || Number(*alert, "process.pid") == pid) &&
        (!responded || !Text(*alert, "event.outcome").empty())) {
      return alert;
    }
  }
  return std::nullopt;
}

TEST_F(ResponseTest, StopHaltsTheWalkerAtItsFirstDecoyAndResumeLetsItFinish) {
  TestUser user("dq16a");
  ASSERT_TRUE(user.made);
  UserSandbox sandbox(user);
  Daemon daemon(sandbox.Run({"--respond", "stop"}));
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  EXPECT_NE(daemon.StandardError().find("decoyd: response: stop"), std::string::npos);

  Walker walker(user, sandbox.Documents());
  const auto alert = AlertAbout(daemon, walker.Pid());
  ASSERT_TRUE(alert.has_value()) << daemon.StandardError();
  EXPECT_TRUE(AwaitState(walker.Pid(), 'T')) << "state " << ProcessState(walker.Pid());
  EXPECT_EQ(Text(*alert, "event.outcome"), "success");
  EXPECT_EQ(Text(*alert, "decoy.response.action"), "stop");
  EXPECT_TRUE((*alert)["decoy"]["response"]["done"].GetBool());
  EXPECT_LE(sandbox.UserFilesRewritten(), 1u);
  // Stopped, it stays where it is.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ProcessState(walker.Pid()), 'T');
  EXPECT_LE(sandbox.UserFilesRewritten(), 1u);

  const pid_t walked = walker.Pid();  // Wait forgets it
  const Finished resumed = RunToEnd({"resume", std::to_string(walker.Pid())});
  EXPECT_EQ(resumed.exitStatus, 0) << resumed.standardError;
  EXPECT_NE(resumed.standardOutput.find(R"("action":"resume","outcome":"success")"),
            std::string::npos)
      << resumed.standardOutput;
  const int status = walker.Wait(10s);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(sandbox.UserFilesRewritten(), static_cast<size_t>(kUserFiles));
  // Its later touches are alerts that name the response it already had.
  for (const rapidjson::Document& later : daemon.AlertsWithin(300ms)) {
    if (Number(later, "process.pid") != walked) continue;
    EXPECT_TRUE(later["decoy"]["response"]["earlier"].GetBool()) << Text(later, "message");
  }
  EXPECT_EQ(daemon.Terminate(), 0) << daemon.StandardError();
}

TEST_F(ResponseTest, KillEndsTheWalkerAtItsFirstDecoy) {
  TestUser user("dq16b");
  ASSERT_TRUE(user.made);
  UserSandbox sandbox(user);
  Daemon daemon(sandbox.Run({"--respond", "kill"}));
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  Walker walker(user, sandbox.Documents());
  const int status = walker.Wait(5s);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  EXPECT_LE(sandbox.UserFilesRewritten(), 1u);
  const auto alert = AlertAbout(daemon, 0, 1s);
  ASSERT_TRUE(alert.has_value()) << "the touch that killed the walker gave no alert";
  EXPECT_EQ(Text(*alert, "decoy.response.action"), "kill");
  EXPECT_EQ(Text(*alert, "event.outcome"), "success");
}

TEST_F(ResponseTest, FreezeMovesTheWalkersJobIntoDecoydsCgroupNotItsOwnAndResumeThawsIt) {
  TestUser user("dq16c");
  ASSERT_TRUE(user.made);
  TemporaryCgroup cgroup("dq16-freeze-" + std::to_string(getpid()));
  if (!cgroup.Made()) GTEST_SKIP() << "this machine gives the test no cgroup v2 freezer";
  UserSandbox sandbox(user);
  Daemon daemon(sandbox.Run({"--respond", "freeze"}));
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();

  // A helper in the walker's job that never touches a decoy, and a process
  // of the same user in the same cgroup but another job.
  const pid_t helper = SpawnAs(user, {"/bin/sleep", "30"}, -1, cgroup.Procs());
  const pid_t bystander = SpawnAs(user, {"/bin/sleep", "30"}, -1, cgroup.Procs());
  Walker walker(user, sandbox.Documents(), "name", cgroup.Procs(), helper);
  const auto alert = AlertAbout(daemon, walker.Pid());
  ASSERT_TRUE(alert.has_value()) << daemon.StandardError();
  EXPECT_EQ(Text(*alert, "decoy.response.action"), "freeze") << Text(*alert, "message");
  EXPECT_EQ(Text(*alert, "event.outcome"), "success");
  EXPECT_EQ(Number(*alert, "decoy.response.processes"), 2) << Text(*alert, "message");
  const std::string incident = Text(*alert, "decoy.incident.id");
  ASSERT_FALSE(incident.empty());
  TemporaryCgroup freezer("decoyd.slice/incident-" + incident);
  bool frozen = false;
  for (int i = 0; i < 400 && !(frozen = freezer.Frozen()); ++i) usleep(5000);
  EXPECT_TRUE(frozen) << "the walker's job is not frozen";
  const std::vector<pid_t> members = freezer.Members();
  EXPECT_EQ(std::set<pid_t>(members.begin(), members.end()),
            (std::set<pid_t>{helper, walker.Pid()}));
  // The cgroup the job came from, shared with another job, is not frozen.
  EXPECT_FALSE(cgroup.Frozen());
  EXPECT_EQ(cgroup.Members(), std::vector<pid_t>{bystander});
  EXPECT_EQ(ProcessState(bystander), 'S');
  // A SIGCONT does not thaw it.
  kill(walker.Pid(), SIGCONT);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(freezer.Frozen());
  EXPECT_LE(sandbox.UserFilesRewritten(), 1u);

  const Finished resumed = RunToEnd({"resume", incident});
  EXPECT_EQ(resumed.exitStatus, 0) << resumed.standardError;
  EXPECT_NE(resumed.standardError.find("thawed cgroup"), std::string::npos)
      << resumed.standardError;
  const int status = walker.Wait(10s);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(sandbox.UserFilesRewritten(), static_cast<size_t>(kUserFiles));
  EndChild(helper);
  EndChild(bystander);
}

// A process of `user` (in `cgroupProcs` when given) that opens `path` once
// (for reading and writing with `write`, else for reading) and then waits
// to be killed; its pid.
pid_t TouchAs(const TestUser& user, const std::string& path, const std::string& cgroupProcs = {},
              bool write = true) {
  const std::string open = write ? "exec 3<>\"$0\"" : "exec 3<\"$0\"";
  return SpawnAs(user, {"/bin/sh", "-c", open + "; exec sleep 30", path}, -1, cgroupProcs);
}

// decoyd with `flags` over `owner`'s sandbox: a process `excluded` starts
// touches a decoy with no alert and no response; one `other` starts, in the
// same run, is stopped.
void ExpectExcludedUnseenAndOtherStopped(const TestUser& owner,
                                         const std::vector<std::string>& flags,
                                         const std::function<pid_t(const std::string&)>& excluded,
                                         const std::function<pid_t(const std::string&)>& other) {
  UserSandbox sandbox(owner);
  Daemon daemon(sandbox.Run(flags));
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  const std::string decoy = sandbox.DecoysInDocuments().front();

  const pid_t trusted = excluded(decoy);
  EXPECT_TRUE(AwaitState(trusted, 'S'));
  EXPECT_TRUE(daemon.AlertsWithin(300ms).empty()) << "an excluded touch gave an alert";
  EXPECT_EQ(ProcessState(trusted), 'S');

  const pid_t stopped = other(decoy);
  EXPECT_TRUE(AlertAbout(daemon, stopped).has_value());
  EXPECT_TRUE(AwaitState(stopped, 'T'));
  EXPECT_EQ(ProcessState(trusted), 'S');
  EndChild(trusted);
  EndChild(stopped);
}

TEST_F(ResponseTest, ExcludedUserTouchesWithoutAlertOrResponseAnotherIsStopped) {
  TestUser trusted("dq16d");
  TestUser other("dq16e");
  ASSERT_TRUE(trusted.made && other.made);
  ExpectExcludedUnseenAndOtherStopped(
      other, {"--respond", "stop", "--ignore-uid", std::to_string(trusted.uid)},
      // She may only read the other's decoy.
      [&](const std::string& decoy) { return TouchAs(trusted, decoy, {}, false); },
      [&](const std::string& decoy) { return TouchAs(other, decoy); });
}

TEST_F(ResponseTest, ExcludedServiceTouchesWithoutAlertOrResponseAnotherIsStopped) {
  TestUser user("dq16f");
  ASSERT_TRUE(user.made);
  const std::string unit = "dq16-" + std::to_string(getpid()) + ".service";
  TemporaryCgroup service("system.slice/" + unit);
  TemporaryCgroup elsewhere("dq16-other-" + std::to_string(getpid()));
  if (!service.Made() || !elsewhere.Made()) {
    GTEST_SKIP() << "this machine gives the test no cgroup v2 hierarchy to make services in";
  }
  ExpectExcludedUnseenAndOtherStopped(
      user, {"--respond", "stop", "--ignore-unit", unit},
      [&](const std::string& decoy) { return TouchAs(user, decoy, service.Procs()); },
      [&](const std::string& decoy) { return TouchAs(user, decoy, elsewhere.Procs()); });
}

// A user's login shell (a shell in a process group of its own) and a job
// it started in another group, as a shell with job control does: `script`
// run by /bin/sh with $0 set to `argument`.
class ShellJob {
 public:
  ShellJob(const TestUser& user, const std::string& script, const std::string& argument) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return;
    shell = fork();
    if (shell == 0) {
      setpgid(0, 0);
      if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(125);
      const pid_t started = fork();
      if (started == 0) {
        setpgid(0, 0);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execl("/bin/sh", "sh", "-c", script.c_str(), argument.c_str(), nullptr);
        _exit(127);
      }
      setpgid(started, started);
      [[maybe_unused]] const ssize_t said = write(ends[1], &started, sizeof started);
      execl("/bin/sh", "sh", "-c", "while sleep 1; do :; done", nullptr);
      _exit(127);
    }
    close(ends[1]);
    if (read(ends[0], &job, sizeof job) != sizeof job) job = -1;
    close(ends[0]);
  }
  ~ShellJob() {
    if (job > 0) killpg(job, SIGKILL);
    if (shell > 0) EndChild(shell);
  }
  ShellJob(const ShellJob&) = delete;
  ShellJob& operator=(const ShellJob&) = delete;

  pid_t Shell() const { return shell; }
  pid_t Job() const { return job; }

 private:
  pid_t shell = -1;
  pid_t job = -1;
};

// The cgroup v2 path of `pid`; empty when it is gone.
std::string CgroupOfProcess(pid_t pid) {
  const std::string text = ReadText("/proc/" + std::to_string(pid) + "/cgroup");
  const size_t at = text.find("0::");
  return at == std::string::npos ? "" : text.substr(at + 3, text.find('\n', at) - at - 3);
}

// Per-file-process walkers, as public samples are: one process (or
// several) per file, four at a time or in the background without being
// waited for; in place (the redirection truncates the file) or by a copy
// renamed over it. $0 is the folder.
//
// A walker that renames a copy over each file writes that copy beside the
// decoy right after opening the decoy to read it, and renames it over the
// decoy with an mv that has often ended when decoyd reads the rename.
//
// The sorted walks meet a first-sorted decoy before any user file. The
// walk in the folder's own order (find -exec) rewrites the user files its
// listing puts ahead of the first decoy, and those its background workers
// finish while the decoy's own worker waits for a processor, before any
// decoy is touched: no response can save them, so the bound of ten is on
// the files rewritten after the first change beside or of a decoy.
constexpr struct {
  const char* name;
  const char* script;
} kPerFileWalkers[] = {
    {"xargs -P4, in place",
     "find \"$0\" -type f -print0 | LC_ALL=C sort -z | xargs -0 -P4 -n1 sh -c "
     "'x=$(cat \"$1\"); printf \"%s\" \"$x\" | tr a-z A-Z > \"$1\"' _"},
    {"xargs -P4, renamed over",
     "find \"$0\" -type f -print0 | LC_ALL=C sort -z | xargs -0 -P4 -n1 sh -c "
     "'tr a-z A-Z < \"$1\" > \"$1.locked\" && mv -f \"$1.locked\" \"$1\"' _"},
    {"find -exec, in the background, renamed over",
     "find \"$0\" -type f -exec sh -c "
     "'(tr a-z A-Z < \"$1\" > \"$1.locked\" && mv -f \"$1.locked\" \"$1\") &' _ {} \\;"},
    {"xargs, in the background, in place",
     "find \"$0\" -type f -print0 | LC_ALL=C sort -z | xargs -0 -n1 sh -c "
     "'(x=$(cat \"$1\"); printf \"%s\" \"$x\" | tr a-z A-Z > \"$1\") &' _"},
};

TEST_F(ResponseTest, PerFileWalkersLoseAtMostTenFilesAndTheUsersShellRuns) {
#ifdef DECOY_COVERAGE_BUILD
  GTEST_SKIP() << "a race of short-lived processes against decoyd, measured in the builds "
                  "without coverage instrumentation";
#endif
  constexpr int kFiles = 200;
  for (const char* action : {"stop", "kill", "freeze"}) {
    for (const auto& walker : kPerFileWalkers) {
      SCOPED_TRACE(std::string(action) + ", " + walker.name);
      TestUser user("dq22w");
      ASSERT_TRUE(user.made);
      UserSandbox sandbox(user, kFiles);
      Daemon daemon(sandbox.Run({"--respond", action}));
      ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
      timespec start{};
      clock_gettime(CLOCK_REALTIME, &start);
      ShellJob job(user, walker.script, sandbox.Documents());
      ASSERT_GT(job.Job(), 0);
      // The first touch acted on (a process that ended before it could be
      // is only alerted); a sanitizer build on a loaded machine may take a
      // while to get there, a fast one returns as soon as it is.
      std::optional<rapidjson::Document> alert;
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (std::chrono::steady_clock::now() < deadline &&
             (!alert || Text(*alert, "event.outcome") != "success")) {
        alert = AlertAbout(daemon, 0, 1s);
      }
      ASSERT_TRUE(alert.has_value()) << daemon.StandardError();
      EXPECT_EQ(Text(*alert, "event.outcome"), "success") << Text(*alert, "message");
      const std::string incident = Text(*alert, "decoy.incident.id");
      EXPECT_FALSE(incident.empty());
      // Whatever was on its way is told in the same incident.
      for (const rapidjson::Document& later : daemon.AlertsWithin(500ms)) {
        const std::string id = Text(later, "decoy.incident.id");
        if (!id.empty()) {
          EXPECT_EQ(id, incident) << Text(later, "message");
        }
      }
      const size_t lost = sandbox.UserFilesRewritten();
      const size_t lostAfterTouch = sandbox.UserFilesRewritten(sandbox.FirstDecoyChange(start));
      EXPECT_LE(lostAfterTouch, 10u) << lost << " lost in all";
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(sandbox.UserFilesRewritten(), lost) << "the job went on after the response";
      EXPECT_EQ(ProcessState(job.Shell()), 'S') << "the user's own shell was acted on";
      const std::string how = action;
      if (how == "stop") {
        EXPECT_EQ(ProcessState(job.Job()), 'T');
      }
      if (how == "kill") {
        // Killed, it is reaped by the user's shell.
        EXPECT_TRUE(AwaitState(job.Job(), '-')) << ProcessState(job.Job());
      }
      if (how == "freeze") {
        EXPECT_EQ(CgroupOfProcess(job.Job()), "/decoyd.slice/incident-" + incident);
        EXPECT_NE(CgroupOfProcess(job.Shell()), "/decoyd.slice/incident-" + incident);
      }
      std::printf("[ %s, %s: %zu of %d files lost, %zu after the first decoy was touched ]\n",
                  action, walker.name, lost, kFiles, lostAfterTouch);
    }
  }
}

TEST_F(ResponseTest, AParentThatContinuesItsStoppedChildIsStoppedWithIt) {
  TestUser user("dq22c");
  ASSERT_TRUE(user.made);
  UserSandbox sandbox(user);
  Daemon daemon(sandbox.Run({"--respond", "stop"}));
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  // The parent sends SIGCONT to its walker without pause.
  ShellJob job(user,
               ReachableByAll(DECOYD_TEST_WALKER) +
                   " name \"$0\" & w=$!; while kill -CONT $w 2>/dev/null; do :; done",
               sandbox.Documents());
  const auto alert = AlertAbout(daemon, 0, 5s);
  ASSERT_TRUE(alert.has_value()) << daemon.StandardError();
  EXPECT_EQ(Number(*alert, "decoy.response.processes"), 2) << Text(*alert, "message");
  const size_t lost = sandbox.UserFilesRewritten();
  EXPECT_LE(lost, 1u);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(sandbox.UserFilesRewritten(), lost);
  EXPECT_EQ(ProcessState(job.Job()), 'T');
  EXPECT_EQ(ProcessState(job.Shell()), 'S');
}

// A file named after a decoy beside it: acted on when the job read the
// decoy just before (an encryptor's copy), alerted when it did not, and an
// ordinary new file is no touch at all. $0 is the decoy.
TEST_F(ResponseTest, ACopyWrittenBesideADecoyItsJobReadIsActedOnAtOnce) {
  const struct {
    const char* name;
    const char* script;
    const char* action;  // the alert's event.action, or empty for no alert
    bool actedOn;
  } cases[] = {
      {"read, then its copy beside it", "exec 3< \"$0\"; : > \"$0.locked\"; exec sleep 30",
       "create-beside", true},
      {"a file named after it, unread", ": > \"$0.enc\"; exec sleep 30", "create-beside", false},
      // What the user puts there is only named, never opened.
      {"read, then a FIFO named after it", "exec 3< \"$0\"; mkfifo \"$0.enc\"; exec sleep 30",
       "create-beside", true},
      {"read, then a link named after it to root's file",
       "exec 3< \"$0\"; ln -s /etc/shadow \"$0.enc\"; exec sleep 30", "create-beside", true},
      {"an ordinary new file beside it", ": > \"${0%/*}/notes.txt\"; exec sleep 30", "", false},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    TestUser user("dq26b");
    ASSERT_TRUE(user.made);
    UserSandbox sandbox(user);
    Daemon daemon(sandbox.Run({"--respond", "stop", "--alert-cap", "0"}));
    ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
    const std::string decoy = sandbox.DecoysInDocuments().front();
    ShellJob job(user, entry.script, decoy);
    ASSERT_GT(job.Job(), 0);
    std::optional<rapidjson::Document> alert;
    for (rapidjson::Document& line : daemon.AlertsWithin(1500ms)) {
      if (Text(line, "event.action") != "open" && Text(line, "event.action") != "incident") {
        alert = std::move(line);
        break;
      }
    }
    if (*entry.action == '\0') {
      EXPECT_FALSE(alert.has_value()) << Text(*alert, "message");
      continue;
    }
    ASSERT_TRUE(alert.has_value()) << daemon.StandardError();
    EXPECT_EQ(Text(*alert, "event.action"), entry.action) << Text(*alert, "message");
    EXPECT_EQ(Text(*alert, "event.type"), "creation");
    EXPECT_EQ(Text(*alert, "file.path"), decoy);
    EXPECT_TRUE(Text(*alert, "decoy.real_path").ends_with(".locked") ||
                Text(*alert, "decoy.real_path").ends_with(".enc"))
        << Text(*alert, "decoy.real_path");
    EXPECT_EQ(Text(*alert, "event.outcome"), entry.actedOn ? "success" : "")
        << Text(*alert, "message");
    EXPECT_EQ(ProcessState(job.Job()), entry.actedOn ? 'T' : 'S');
  }
}

// A process started as root running `program`; its wait status (-1 when it
// did not end within `limit`).
int RunAsRoot(const std::vector<std::string>& program, const std::string& cgroupProcs = {},
              std::chrono::milliseconds limit = 10s) {
  const pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    if (!cgroupProcs.empty()) std::ofstream(cgroupProcs) << getpid() << std::flush;
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& word : program) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) return status;
    std::this_thread::sleep_for(2ms);
  }
  EndChild(child);
  return -1;
}

TEST_F(ResponseTest, ReadersOfAHardLinkAndARootBackupAreAlertedNeverActedOn) {
  TestUser owner("dq22o");
  TestUser victim("dq22v");
  ASSERT_TRUE(owner.made && victim.made);
  const std::string unit = "dq22-backup-" + std::to_string(getpid()) + ".service";
  TemporaryCgroup service("system.slice/" + unit);
  if (!service.Made()) GTEST_SKIP() << "this machine gives the test no cgroup v2 hierarchy";
  UserSandbox sandbox(owner);
  const std::string shared = sandbox.Root() + "/shared";
  ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
  chmod(shared.c_str(), 01777);
  // The owner's ln changes the decoy (its link count), a touch the owner's
  // job answers for; here it only sets the scene, so that program is
  // trusted.
  const std::string linkProgram = std::filesystem::canonical("/bin/ln").string();
  Daemon daemon(sandbox.Run({"--respond", "freeze", "--ignore-exe", linkProgram}));
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  const std::string link = shared + "/notes.txt";
  const pid_t linker = SpawnAs(owner, {"/bin/ln", sandbox.DecoysInDocuments().front(), link}, -1);
  int status = 0;
  waitpid(linker, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "cannot link the decoy";
  daemon.AlertsWithin(300ms);

  const struct {
    const char* name;
    std::function<int()> read;
  } readers[] = {
      {"the victim's cat",
       [&] {
         const pid_t reader = SpawnAs(victim, {"/bin/cat", link}, open("/dev/null", O_WRONLY));
         int done = 0;
         waitpid(reader, &done, 0);
         return done;
       }},
      {"root's head",
       [&] {
         return RunAsRoot({"/usr/bin/head", "-c", "1", link});
       }},
      {"a root backup run by a service",
       [&] {
         return RunAsRoot({"/bin/sh", "-c", "find \"$0\" -type f -exec cat {} +", sandbox.Root()},
                          service.Procs());
       }},
  };
  for (const auto& reader : readers) {
    const int ended = reader.read();
    EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << reader.name << ": " << ended;
    const auto alert = AlertAbout(daemon, 0, 2s, false);
    ASSERT_TRUE(alert.has_value()) << reader.name << " gave no alert";
    EXPECT_EQ(Text(*alert, "decoy.response.action"), "none") << Text(*alert, "message");
    EXPECT_EQ(Text(*alert, "event.outcome"), "") << Text(*alert, "message");
    EXPECT_EQ(Text(*alert, "decoy.incident.id"), "") << Text(*alert, "message");
    daemon.AlertsWithin(200ms);
  }
  EXPECT_FALSE(service.Frozen());
  EXPECT_EQ(sandbox.UserFilesRewritten(), 0u);
}

TEST_F(ResponseTest, ChildrenThatTouchAndEndWhilePidsCycleNeverCostAnotherProcess) {
  TestUser attacker("dq22p");
  ASSERT_TRUE(attacker.made);
  UserSandbox sandbox(attacker);
  Daemon daemon(sandbox.Run({"--respond", "kill"}));
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  const std::string decoy = sandbox.DecoysInDocuments().front();
  // In a pid namespace of its own: the attacker's children change the
  // decoy's mode and end at once, while root starts short-lived processes
  // that take the pids going free; each of root's prints "ok" unless it is
  // stopped or killed.
  const std::string script =
      "setpriv --reuid " + std::to_string(attacker.uid) + " --regid " +
      std::to_string(attacker.gid) +
      " --clear-groups sh -c 'for i in $(seq 300); do chmod 0644 \"$0\"; done' \"$0\" & "
      "for i in $(seq 300); do (sleep 0.02; echo ok) & done; wait";
  const auto started = std::chrono::steady_clock::now();
  int output[2];
  ASSERT_EQ(pipe(output), 0);
  const pid_t namespaced = fork();
  if (namespaced == 0) {
    dup2(output[1], STDOUT_FILENO);
    close(output[0]);
    execl("/usr/bin/unshare", "unshare", "--pid", "--fork", "--mount-proc", "/bin/sh", "-c",
          script.c_str(), decoy.c_str(), nullptr);
    _exit(127);
  }
  close(output[1]);
  std::string printed;
  char buffer[4096];
  for (ssize_t length; (length = read(output[0], buffer, sizeof buffer)) > 0;) {
    printed.append(buffer, static_cast<size_t>(length));
    if (std::chrono::steady_clock::now() - started > 30s) break;
  }
  close(output[0]);
  int status = 0;
  waitpid(namespaced, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) GTEST_SKIP() << "no unshare here";
  size_t oks = 0;
  for (size_t at = printed.find("ok"); at != std::string::npos; at = printed.find("ok", at + 2)) {
    ++oks;
  }
  EXPECT_EQ(oks, 300u) << "a process of root was stopped or killed";
  size_t responses = 0;
  for (const rapidjson::Document& alert : daemon.AlertsWithin(1s)) {
    if (Text(alert, "decoy.response.action").empty()) continue;
    ++responses;
    // Acted on: the attacker's own process; else (it had ended, or was
    // ending) nothing was done.
    // (The alert names the user when the process could still be read when
    // the event was; that root's processes all went on is the check that
    // counts.)
    if (Text(alert, "event.outcome") == "success") {
      const std::string user = Text(alert, "user.id");
      EXPECT_TRUE(user.empty() || user == std::to_string(attacker.uid)) << Text(alert, "message");
    } else {
      EXPECT_FALSE(alert["decoy"]["response"]["done"].GetBool()) << Text(alert, "message");
    }
  }
  EXPECT_GT(responses, 0u) << daemon.StandardError();
}

class HealTest : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "fanotify" && !FanotifyAvailable()) {
      GTEST_SKIP() << "fanotify needs root or CAP_SYS_ADMIN";
    }
  }
};

std::vector<std::string> RegisteredPaths(const Sandbox& sandbox) {
  std::vector<std::string> status = {"status", "--json"};
  for (const std::string& flag : sandbox.Flags()) status.push_back(flag);
  const Finished listed = RunToEnd(status);
  rapidjson::Document registry;
  registry.Parse(listed.standardOutput.c_str());
  std::vector<std::string> paths;
  if (!registry.IsObject()) return paths;
  for (const rapidjson::Value& folder : registry["folders"].GetArray()) {
    for (const rapidjson::Value& decoy : folder["decoys"].GetArray()) {
      paths.push_back(decoy["path"].GetString());
    }
  }
  return paths;
}

TEST_P(HealTest, ADeletedDecoyIsPlantedAgainWithinASecondAndRemovedAtExit) {
  Sandbox sandbox;
  std::vector<std::string> arguments = sandbox.RunArguments(GetParam(), sandbox.WriteRules());
  arguments.push_back("--heal");
  Daemon daemon(arguments);
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  const std::vector<std::string> planted = sandbox.DecoysInDocuments();
  ASSERT_FALSE(planted.empty());
  const std::string deleted = planted.front();

  // Planting draws new names (one or two per extension): a healed folder
  // holds decoys that were not there before.
  const auto isNew = [&](const std::string& decoy) {
    return std::find(planted.begin(), planted.end(), decoy) == planted.end();
  };
  const auto deletedAt = std::chrono::steady_clock::now();
  ASSERT_EQ(unlink(deleted.c_str()), 0);
  bool alerted = false;
  std::vector<std::string> healed;
  while (std::chrono::steady_clock::now() - deletedAt < 1s &&
         !(alerted && std::ranges::any_of(healed, isNew))) {
    if (const auto alert = daemon.NextAlert(10ms)) {
      alerted |= Text(*alert, "event.action") == "delete" && Text(*alert, "file.path") == deleted;
    }
    healed = sandbox.DecoysInDocuments();
  }
  EXPECT_TRUE(alerted) << "no alert of the deletion within a second: " << daemon.StandardError();
  ASSERT_TRUE(std::ranges::any_of(healed, isNew)) << "no new decoy within a second";
  EXPECT_TRUE(daemon.AwaitMessage("decoyd: healed: watching", 1s)) << daemon.StandardError();
  EXPECT_NE(daemon.StandardError().find("a decoy in " + sandbox.Documents() + " was damaged"),
            std::string::npos)
      << daemon.StandardError();
  const std::vector<std::string> registered = RegisteredPaths(sandbox);
  for (const std::string& decoy : healed) {
    EXPECT_NE(std::find(registered.begin(), registered.end(), decoy), registered.end()) << decoy;
  }
  // The new decoys are watched.
  const int file = open(healed.front().c_str(), O_RDONLY);
  ASSERT_GE(file, 0);
  close(file);
  const auto alert = daemon.NextAlert(1s);
  ASSERT_TRUE(alert.has_value()) << "a healed decoy is not watched";
  EXPECT_EQ(Text(*alert, "file.path"), healed.front());

  EXPECT_EQ(daemon.Terminate(), 0) << daemon.StandardError();
  EXPECT_TRUE(sandbox.DecoysInDocuments().empty());
  EXPECT_TRUE(RegisteredPaths(sandbox).empty());
}

INSTANTIATE_TEST_SUITE_P(Sources, HealTest, testing::Values("inotify", "fanotify"));

// The figure the demo prints after "<label>: ", or -1.
long Figure(const std::string& output, const std::string& label) {
  const size_t at = output.find(label + ": ");
  return at == std::string::npos ? -1 : std::stol(output.substr(at + label.size() + 2));
}

TEST_F(ResponseTest, DemoWithStopReportsTheWalkStoppedByTheResponse) {
  Sandbox rules;  // only holds the rules file
  std::string text = ReadText(rules.WriteRules(R"(".docx", ".pdf", ".txt", ".jpg")"));
  const std::string single = R"(["%DOCUMENTS%"])";
  text.replace(text.find(single), single.size(),
               R"(["%USER%", "%DESKTOP%", "%DOCUMENTS%", "%DOWNLOADS%", "%PICTURES%"])");
  const std::string rulesFile = rules.Root() + "/every-folder.json";
  std::ofstream(rulesFile) << text;
  const Finished finished = RunToEnd(
      {"demo", "--respond", "stop", "--rules", rulesFile, "--sandbox", rules.Root() + "/demo"},
      30s);
  ASSERT_EQ(finished.exitStatus, 0) << finished.standardOutput << finished.standardError;
  EXPECT_NE(finished.standardOutput.find("by decoyd's response: stopped pid "), std::string::npos)
      << finished.standardOutput;
  EXPECT_NE(finished.standardOutput.find("(state T)"), std::string::npos)
      << finished.standardOutput;
  const long rewritten =
      Figure(finished.standardOutput, "user files rewritten before the response stopped it");
  EXPECT_GE(rewritten, 0) << finished.standardOutput;
  EXPECT_LE(rewritten, 1) << finished.standardOutput;
  EXPECT_FALSE(std::filesystem::exists(rules.Root() + "/demo"));
}

TEST_F(ResponseTest, WithoutFanotifyTheResponseIsSaidImpossibleAtStartAndInAlerts) {
  TestUser user("dq16g");
  ASSERT_TRUE(user.made);
  Sandbox sandbox;
  const std::string rules = sandbox.WriteRules(R"(".txt")");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sandbox.Root())) {
    lchown(entry.path().c_str(), user.uid, user.gid);
  }
  lchown(sandbox.Root().c_str(), user.uid, user.gid);
  // decoyd as the user: fanotify is refused, auto falls back to inotify.
  std::vector<std::string> arguments = sandbox.RunArguments("auto", rules);
  arguments.insert(arguments.end(), {"--respond", "stop"});
  Finished finished;
  std::thread run([&] {
    finished = RunToEndThrough({"setpriv", "--reuid", std::to_string(user.uid), "--regid",
                                std::to_string(user.gid), "--clear-groups"},
                               arguments, 3s);
  });
  std::vector<std::string> decoys;
  for (int i = 0; i < 200 && decoys.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    decoys = sandbox.DecoysInDocuments();
  }
  // Planted; the watch follows at once.
  std::this_thread::sleep_for(300ms);
  if (!decoys.empty()) {
    const int file = open(decoys.front().c_str(), O_RDONLY);
    if (file >= 0) close(file);
  }
  run.join();
  ASSERT_FALSE(decoys.empty()) << finished.standardError;
  EXPECT_NE(finished.standardError.find(
                "--respond stop is impossible with inotify, which does not name the process"),
            std::string::npos)
      << finished.standardError;
  rapidjson::Document alert;
  alert.Parse(finished.standardOutput.substr(0, finished.standardOutput.find('\n')).c_str());
  ASSERT_TRUE(alert.IsObject()) << finished.standardOutput << finished.standardError;
  EXPECT_EQ(Text(alert, "event.outcome"), "unknown");
  EXPECT_EQ(Text(alert, "decoy.response.action"), "stop");
  EXPECT_NE(Text(alert, "message").find("no response: the event source does not name the process"),
            std::string::npos)
      << Text(alert, "message");
}

TEST(ResponseRefusals, BadCombinationsEndWithStatusTwoAndPlantNothing) {
  const struct {
    std::vector<std::string> flags;
    const char* message;
  } cases[] = {
      {{"--source", "inotify", "--respond", "stop"}, "--respond needs fanotify"},
      {{"--respond", "hibernate"}, "--respond takes none, stop, kill or freeze"},
      {{"--heal", "--keep"}, "--heal cannot be used with --keep"},
  };
  for (const auto& entry : cases) {
    Sandbox sandbox;
    std::vector<std::string> arguments = {"run", "--rules", sandbox.WriteRules()};
    for (const std::string& flag : sandbox.Flags()) arguments.push_back(flag);
    arguments.insert(arguments.end(), entry.flags.begin(), entry.flags.end());
    const Finished finished = RunToEnd(arguments);
    EXPECT_EQ(finished.exitStatus, 2) << entry.message;
    EXPECT_NE(finished.standardError.find(entry.message), std::string::npos)
        << finished.standardError;
    EXPECT_TRUE(sandbox.DecoysInDocuments().empty()) << entry.message;
    EXPECT_FALSE(std::filesystem::exists(sandbox.Drive() + "/tolodecoyfile")) << entry.message;
  }
}

TEST(ResponseRefusals, ResumeOfAProcessThatIsNotStoppedFails) {
  const pid_t child = fork();
  if (child == 0) {
    for (;;) pause();
  }
  const Finished finished = RunToEnd({"resume", std::to_string(child)});
  EXPECT_EQ(finished.exitStatus, 1);
  EXPECT_NE(finished.standardError.find("is neither stopped nor in a frozen cgroup"),
            std::string::npos)
      << finished.standardError;
  EXPECT_NE(finished.standardOutput.find(R"("outcome":"failure")"), std::string::npos);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace DecoydTest
