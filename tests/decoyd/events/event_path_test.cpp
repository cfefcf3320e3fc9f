// decoyd's event path under pressure: reloading under --block while other
// processes open files, a reader of the alerts that stalls, floods of opens
// and of short-lived processes, a pid reused against --ignore-exe, a second
// instance, renames, log rotation, names that are not UTF-8.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <thread>

#include "tests/decoyd/support/decoyd_process.h"

namespace DecoydTest {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> WithFlags(const Sandbox& sandbox, std::vector<std::string> arguments) {
  for (const std::string& flag : sandbox.Flags()) arguments.push_back(flag);
  return arguments;
}

std::vector<std::string> Extend(std::vector<std::string> arguments, std::vector<std::string> more) {
  for (std::string& argument : more) arguments.push_back(std::move(argument));
  return arguments;
}

// Opens, reads a byte of and closes `path`; false when the open fails.
bool ReadOnce(const std::string& path) {
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  char byte;
  [[maybe_unused]] const ssize_t ignored = read(file, &byte, 1);
  close(file);
  return true;
}

// The first alert within `limit` for which `match` holds.
std::optional<rapidjson::Document> AwaitAlert(
    Daemon& daemon, std::chrono::milliseconds limit,
    const std::function<bool(const rapidjson::Document&)>& match) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto alert = daemon.NextAlert(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!alert) return std::nullopt;
    if (match(*alert)) return alert;
  }
  return std::nullopt;
}

std::function<bool(const rapidjson::Document&)> TouchOf(const std::string& path,
                                                        const std::string& action) {
  return [path, action](const rapidjson::Document& alert) {
    return Text(alert, "file.path") == path && Text(alert, "event.action") == action;
  };
}

class FanotifyOnly : public testing::Test {
 protected:
  void SetUp() override {
    if (!FanotifyAvailable()) GTEST_SKIP() << "fanotify needs root or CAP_SYS_ADMIN";
  }
};

class BothSources : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (std::string(GetParam()) == "fanotify" && !FanotifyAvailable()) {
      GTEST_SKIP() << "fanotify needs root or CAP_SYS_ADMIN";
    }
  }
};

// Reloading under --block, with the rules already in place and with
// --rules: done within 2 s while another thread opens an ordinary file in
// the watched folder in a loop, none of whose opens takes 100 ms.
class BlockReloadTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!FanotifyAvailable()) GTEST_SKIP() << "fanotify needs root or CAP_SYS_ADMIN";
  }
};

TEST_P(BlockReloadTest, SighupCompletesAndOrdinaryOpensNeverWait) {
  Sandbox sandbox;
  const bool rulesGiven = GetParam();
  const std::string rules = sandbox.WriteRules();
  std::vector<std::string> arguments = {"run", "--source", "fanotify", "--block"};
  if (rulesGiven) {
    arguments.insert(arguments.end(), {"--rules", rules});
  } else {
    std::filesystem::copy_file(rules, sandbox.Drive() + "/.decoyRules");
  }
  Daemon daemon(WithFlags(sandbox, arguments));
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();

  std::atomic<bool> stop{false};
  std::atomic<int64_t> slowest{0};
  std::atomic<int> failed{0};
  std::thread opener([&] {
    while (!stop.load()) {
      const auto start = Clock::now();
      if (!ReadOnce(sandbox.UserFile())) failed.fetch_add(1);
      const int64_t took =
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
      if (took > slowest.load()) slowest.store(took);
    }
  });
  std::this_thread::sleep_for(100ms);
  for (int reload = 0; reload < 3; ++reload) {
    ASSERT_EQ(kill(daemon.Pid(), SIGHUP), 0);
    EXPECT_TRUE(daemon.AwaitMessage("decoyd: reloaded", 2s))
        << "reload " << reload << ": " << daemon.StandardError();
  }
  std::this_thread::sleep_for(100ms);
  stop.store(true);
  opener.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LT(slowest.load(), 100000) << "slowest ordinary open in microseconds";

  // The decoys planted by the reload are watched, and their opens denied.
  const std::vector<std::string> decoys = sandbox.DecoysInDocuments();
  ASSERT_FALSE(decoys.empty());
  EXPECT_FALSE(ReadOnce(decoys[0]));
  EXPECT_TRUE(AwaitAlert(daemon, 5s, [](const rapidjson::Document& alert) {
    return Text(alert, "event.outcome") == "failure";
  }));
  EXPECT_EQ(daemon.Terminate(), 0);
  EXPECT_TRUE(sandbox.DecoysInDocuments().empty());
}

INSTANTIATE_TEST_SUITE_P(Rules, BlockReloadTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& test) {
                           return test.param ? "RulesGiven" : "RulesInPlace";
                         });

// The CPU time (user and system) process `pid` has used.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double total = 0;
  for (int index = 3; fields >> field && index <= 15; ++index) {
    if (index >= 14) total += std::stod(field);
  }
  return total / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A reader of the alerts that stops reading holds up nobody: denied opens
// keep being answered, an ordinary open completes at once, the lines past
// the queue's bound are counted and said when reading resumes, and SIGTERM
// ends decoyd within 2 s with its decoys removed.
TEST_F(FanotifyOnly, StalledReaderBlocksNothingAndDropsAreCounted) {
  Sandbox sandbox;
  Daemon daemon(Extend(sandbox.RunArguments("fanotify", sandbox.WriteRules()),
                       {"--block", "--window", "0", "--alert-cap", "0"}));
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  const std::vector<std::string> decoys = sandbox.DecoysInDocuments();
  ASSERT_FALSE(decoys.empty());
  // More denied opens than the lines decoyd holds back (16384 waiting to be
  // written, and the pipe's), once it has handled them all.
  const auto flood = [&](int opens) {
    int allowed = 0;
    for (int i = 0; i < opens; ++i) allowed += ReadOnce(decoys[0]);
    return allowed;
  };
  EXPECT_EQ(flood(40000), 0) << "every open of the decoy is denied while nobody reads the alerts";
  // decoyd has handled every touch when it stops using CPU.
  double used = -1;
  for (const auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
    std::this_thread::sleep_for(300ms);
    const double now = CpuSeconds(daemon.Pid());
    if (now == used) break;
    used = now;
  }
  const auto start = Clock::now();
  EXPECT_TRUE(ReadOnce(sandbox.UserFile()));
  EXPECT_LT(Clock::now() - start, 100ms);

  EXPECT_TRUE(AwaitAlert(daemon, 20s, [](const rapidjson::Document& alert) {
    return Text(alert, "event.action") == "alerts-dropped" && Number(alert, "decoy.dropped") > 0;
  })) << "a reader that resumes learns how many alerts were dropped";

  EXPECT_EQ(flood(5000), 0) << "enough to stall the output again";
  ASSERT_EQ(kill(daemon.Pid(), SIGTERM), 0);
  EXPECT_EQ(daemon.AwaitExit(2s), 0) << "SIGTERM is honoured while the output is stalled";
  EXPECT_TRUE(sandbox.DecoysInDocuments().empty());
}

// The flags of decoyd's fanotify groups, from /proc/PID/fdinfo ("fanotify
// flags:HEX ..."), one per group.
std::vector<unsigned long> FanotifyGroupFlags(pid_t pid) {
  std::vector<unsigned long> flags;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fdinfo";
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("fanotify flags:")) {
        flags.push_back(std::stoul(line.substr(15), nullptr, 16));
        break;
      }
    }
  }
  return flags;
}

// Twelve processes of an unprivileged user flood decoyd (six chmod a decoy
// of hers without pause, each chmod in a process of its own, six open it), while a process of
// another user opens a decoy: each of its opens is answered within 100 ms (median printed), the
// kernel queues are bounded, and when decoyd falls behind (held still for a while) the events the
// kernel dropped are said in an events-lost line.
TEST_F(FanotifyOnly, FloodByOneUserDelaysNoOtherOpenAndLossIsSaid) {
  if (std::system("command -v useradd >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "useradd is not installed";
  }
  TestUser attacker("dq22f");
  ASSERT_TRUE(attacker.made) << "useradd failed";
  Sandbox sandbox;
  ASSERT_EQ(chmod(sandbox.Root().c_str(), 0755), 0);
  Daemon daemon(sandbox.RunArguments("fanotify", sandbox.WriteRules()));
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  const std::vector<std::string> decoys = sandbox.DecoysInDocuments();
  ASSERT_FALSE(decoys.empty());
  const std::string flooded = decoys.front();
  const std::string victims = decoys.back();
  ASSERT_EQ(chown(flooded.c_str(), attacker.uid, attacker.gid), 0);

  const std::vector<unsigned long> groups = FanotifyGroupFlags(daemon.Pid());
  ASSERT_EQ(groups.size(), 2u);
  for (unsigned long flags : groups) {
    EXPECT_EQ(flags & FAN_UNLIMITED_QUEUE, 0u) << "a kernel queue without bound";
  }

  // The chmods done so far, counted across the flooders' processes.
  auto* chmods = static_cast<std::atomic<uint64_t>*>(mmap(nullptr, sizeof(std::atomic<uint64_t>),
                                                          PROT_READ | PROT_WRITE,
                                                          MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(chmods, MAP_FAILED);
  new (chmods) std::atomic<uint64_t>(0);
  std::vector<pid_t> flooders;
  for (int i = 0; i < 12; ++i) {
    const pid_t child = fork();
    if (child == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(attacker.gid) != 0 || setuid(attacker.uid) != 0) {
        _exit(126);
      }
      for (unsigned int turn = 0;; ++turn) {
        if (i % 2 == 0) {
          // A process per chmod: the kernel merges the like events of one
          // process, not those of many.
          const pid_t one = fork();
          if (one == 0) {
            const bool changed = chmod(flooded.c_str(), turn % 2 == 0 ? 0600 : 0640) == 0;
            chmods->fetch_add(1);
            _exit(changed ? 0 : 1);
          }
          if (one > 0) waitpid(one, nullptr, 0);
        } else {
          const int file = open(flooded.c_str(), O_RDONLY | O_CLOEXEC);
          if (file >= 0) close(file);
        }
      }
    }
    ASSERT_GT(child, 0);
    flooders.push_back(child);
  }
  std::this_thread::sleep_for(500ms);
  std::vector<double> millis;
  for (int i = 0; i < 40; ++i) {
    const auto start = Clock::now();
    EXPECT_TRUE(ReadOnce(victims));
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(50ms);
  }
  // decoyd held still while the flood goes on: its bounded kernel queue
  // fills, and what the kernel dropped must then be said.
  ASSERT_EQ(kill(daemon.Pid(), SIGSTOP), 0);
  // Until the flooders have made more events than the kernel's queue of
  // 16384 holds, however slowly a loaded machine lets them run.
  const uint64_t before = chmods->load();
  const auto holdLimit = Clock::now() + 60s;
  while (chmods->load() - before < 24000 && Clock::now() < holdLimit) {
    std::this_thread::sleep_for(50ms);
  }
  const uint64_t held = chmods->load() - before;
  ASSERT_EQ(kill(daemon.Pid(), SIGCONT), 0);
  for (pid_t child : flooders) kill(child, SIGKILL);
  for (pid_t child : flooders) waitpid(child, nullptr, 0);

  std::sort(millis.begin(), millis.end());
  std::printf("open of a decoy under a 12-process flood: median %.2f ms, max %.2f ms\n",
              millis[millis.size() / 2], millis.back());
  munmap(chmods, sizeof(std::atomic<uint64_t>));
  ASSERT_GE(held, 24000u) << "the flooders could not fill the kernel's queue within 60 s";
  EXPECT_LT(millis[millis.size() / 2], 100.0);
  EXPECT_LT(millis.back(), 1000.0) << "the slowest open, with room for a loaded machine";
  EXPECT_TRUE(AwaitAlert(daemon, 20s, [](const rapidjson::Document& alert) {
    return Text(alert, "event.action") == "events-lost";
  })) << "the events the kernel dropped are said";
  EXPECT_EQ(daemon.Terminate(), 0) << daemon.StandardError();
}

// A reader of standard output that stalls holds back neither the alert file
// nor the exit: the file receives every alert while nobody reads, and what
// standard output never took is counted on standard error at exit.
TEST_F(FanotifyOnly, StalledReaderHoldsBackNeitherTheAlertFileNorTheCount) {
  Sandbox sandbox;
  const std::string alertFile = sandbox.Root() + "/alerts.json";
  Daemon daemon(
      Extend(sandbox.RunArguments("fanotify", sandbox.WriteRules()),
             {"--block", "--window", "0", "--alert-cap", "0", "--alert-file", alertFile}));
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  const std::vector<std::string> decoys = sandbox.DecoysInDocuments();
  ASSERT_FALSE(decoys.empty());
  // Far more lines than the pipe holds, far fewer than decoyd may hold back.
  constexpr size_t kOpens = 3000;
  for (size_t i = 0; i < kOpens; ++i) ASSERT_FALSE(ReadOnce(decoys[0]));
  const auto linesIn = [](const std::string& text) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  };
  const auto fileLines = [&] {
    std::ifstream in(alertFile);
    return linesIn(std::string(std::istreambuf_iterator<char>(in), {}));
  };
  for (const auto deadline = Clock::now() + 10s; fileLines() < kOpens && Clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(fileLines(), kOpens) << "the alert file waits for the reader of standard output";

  ASSERT_EQ(kill(daemon.Pid(), SIGTERM), 0);
  EXPECT_EQ(daemon.AwaitExit(2s), 0) << "SIGTERM is honoured while the output is stalled";
  const std::string message = " alert lines were not written to standard output";
  ASSERT_TRUE(daemon.AwaitMessage(message, 2s)) << daemon.StandardError();
  const std::string& errors = daemon.StandardError();
  const size_t end = errors.find(message);
  const size_t start = errors.find_last_not_of("0123456789", end - 1) + 1;
  const size_t unwritten = std::stoul(errors.substr(start, end - start));
  EXPECT_GT(unwritten, 0u);
  EXPECT_EQ(linesIn(daemon.TakeLines(1s)) + unwritten, kOpens)
      << "every alert standard output did not print is counted";
}

// 40,000 opens of distinct ordinary files in a watched folder, then one read
// of a decoy: its alert arrives in every one of 10 trials.
TEST_P(BothSources, DecoyReadAfterAFloodOfOrdinaryOpensIsAlerted) {
  Sandbox sandbox;
  Daemon daemon(Extend(sandbox.RunArguments(GetParam(), sandbox.WriteRules()), {"--window", "0"}));
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  const std::vector<std::string> decoys = sandbox.DecoysInDocuments();
  ASSERT_FALSE(decoys.empty());
  constexpr int kFiles = 40000;
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(sandbox.Documents() + "/flood-" + std::to_string(i) + ".dat");
    const int file = open(files.back().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(file, 0);
    close(file);
  }
  for (int trial = 0; trial < 10; ++trial) {
    for (const std::string& file : files) ASSERT_TRUE(ReadOnce(file));
    ASSERT_TRUE(ReadOnce(decoys[0]));
    EXPECT_TRUE(AwaitAlert(daemon, 10s, TouchOf(decoys[0], "read"))) << "trial " << trial;
  }
  EXPECT_EQ(daemon.Terminate(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sources, BothSources, testing::Values("inotify", "fanotify"));

// The body of a process made by clone(CLONE_VM): reads the
// first byte of the two files `argument` names and ends, with system calls
// only, since it runs on borrowed memory.
__attribute__((no_sanitize("address", "undefined"))) int ReadBothDecoys(void* argument) {
  const char* const* paths = static_cast<const char* const*>(argument);
  for (int i = 0; i < 2; ++i) {
    const long file = syscall(SYS_openat, AT_FDCWD, paths[i], O_RDONLY | O_CLOEXEC);
    char byte;
    if (file >= 0) {
      syscall(SYS_read, file, &byte, 1);
      syscall(SYS_close, file);
    }
  }
  syscall(SYS_exit, 0);
  return 0;
}

// The descriptors process `pid` holds open.
size_t OpenDescriptors(pid_t pid) {
  std::error_code error;
  const std::filesystem::directory_iterator entries("/proc/" + std::to_string(pid) + "/fd", error);
  return error ? 0 : static_cast<size_t>(std::distance(entries, {}));
}

// Every one of 20,000 short-lived processes, 8 at a time, each reading 2
// decoys, is alerted, and each event's file and pidfd is closed: afterwards
// decoyd holds no more descriptors than before, but for the /proc folders
// it keeps for the processes it saw last (at most 256). A touch by a new
// process right after is alerted within 100 ms.
TEST_F(FanotifyOnly, EveryShortLivedProcessIsAlertedAndLeavesNoDescriptorOpen) {
  Sandbox sandbox;
  Daemon daemon(
      Extend(sandbox.RunArguments("fanotify", sandbox.WriteRules()), {"--alert-cap", "0"}));
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  const std::vector<std::string> decoys = sandbox.DecoysInDocuments();
  ASSERT_GE(decoys.size(), 2u);
  const size_t descriptorsBefore = OpenDescriptors(daemon.Pid());
  ASSERT_GT(descriptorsBefore, 0u);
  constexpr int kProcesses = 20000;
  constexpr int kAtOnce = 8;
  // A thread of its own reads the alerts, so that the reader never stalls.
  std::mutex lock;
  std::set<int64_t> alerted;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      // Only the pids are taken from the lines, so that the reader keeps up
      // even in a sanitizer build on a loaded machine.
      const std::string lines = daemon.TakeLines(50ms);
      std::lock_guard<std::mutex> guard(lock);
      for (size_t at = lines.find("\"pid\":"); at != std::string::npos;
           at = lines.find("\"pid\":", at + 6)) {
        alerted.insert(std::atoll(lines.c_str() + at + 6));
      }
    }
  });
  // Each process shares this one's memory (no copy, which keeps 20,000 of
  // them quick even in a sanitizer build) and runs on a stack of its own;
  // it ends with no signal, so that waiting for it (__WCLONE) never reaps
  // decoyd.
  std::vector<pid_t> children;
  std::vector<std::vector<char>> stacks(kAtOnce, std::vector<char>(64 * 1024));
  std::vector<size_t> freeStacks;
  for (size_t i = 0; i < stacks.size(); ++i) freeStacks.push_back(i);
  std::map<pid_t, size_t> running;
  const auto reapOne = [&] {
    const pid_t done = waitpid(-1, nullptr, __WCLONE);
    if (done <= 0) return false;
    freeStacks.push_back(running[done]);
    running.erase(done);
    return true;
  };
  const char* paths[2] = {decoys[0].c_str(), decoys[1].c_str()};
  for (int started = 0; started < kProcesses; ++started) {
    if (freeStacks.empty()) {
      ASSERT_TRUE(reapOne());
    }
    const size_t slot = freeStacks.back();
    freeStacks.pop_back();
    const pid_t child =
        clone(ReadBothDecoys, stacks[slot].data() + stacks[slot].size(), CLONE_VM, paths);
    ASSERT_GT(child, 0);
    running[child] = slot;
    children.push_back(child);
  }
  while (!running.empty()) {
    ASSERT_TRUE(reapOne());
  }
  const auto unseen = [&] {
    std::lock_guard<std::mutex> guard(lock);
    return std::count_if(children.begin(), children.end(),
                         [&](pid_t child) { return alerted.count(child) == 0; });
  };
  const auto deadline = Clock::now() + 30s;
  while (unseen() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
  stop.store(true);
  reader.join();
  EXPECT_EQ(unseen(), 0) << "processes that gave no alert";
  // What decoyd still has to say about them comes first; then it is idle.
  while (!daemon.NextRawLine(1s).empty()) {
  }
  EXPECT_LE(OpenDescriptors(daemon.Pid()), descriptorsBefore + 256)
      << "descriptors before the processes: " << descriptorsBefore;

  const auto start = Clock::now();
  const pid_t late = fork();
  ASSERT_GE(late, 0);
  if (late == 0) {
    ReadOnce(decoys[0]);
    _exit(0);
  }
  const auto alert = AwaitAlert(daemon, 5s, [late](const rapidjson::Document& line) {
    return Number(line, "process.pid") == late;
  });
  const auto took = Clock::now() - start;
  waitpid(late, nullptr, 0);
  ASSERT_TRUE(alert);
  EXPECT_LT(took, 100ms);
  EXPECT_EQ(daemon.Terminate(), 0);
}

// The lowest pid the next fork gets is the one after the value written here.
bool SetLastPid(pid_t pid) {
  std::ofstream out("/proc/sys/kernel/ns_last_pid");
  out << pid;
  out.flush();
  return static_cast<bool>(out);
}

// A process that gets the pid of an ignored program that touched a decoy
// before is not taken for that program.
TEST_F(FanotifyOnly, ReusedPidOfAnIgnoredProgramIsAlerted) {
  const std::string ignored = std::filesystem::canonical("/usr/bin/tail").string();
  const std::string other = std::filesystem::canonical("/usr/bin/head").string();
  Sandbox sandbox;
  Daemon daemon(Extend(sandbox.RunArguments("fanotify", sandbox.WriteRules()),
                       {"--ignore-exe", ignored, "--window", "0"}));
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  const std::vector<std::string> decoys = sandbox.DecoysInDocuments();
  ASSERT_FALSE(decoys.empty());
  for (int attempt = 0; attempt < 50; ++attempt) {
    const pid_t first = fork();
    ASSERT_GE(first, 0);
    if (first == 0) {
      execl(ignored.c_str(), "tail", "-c", "1", decoys[0].c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    waitpid(first, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (!SetLastPid(first - 1)) GTEST_SKIP() << "cannot choose the next pid here";
    const pid_t second = fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
      if (getpid() != first) _exit(3);
      execl(other.c_str(), "head", "-c", "1", decoys[0].c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    waitpid(second, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) continue;  // another process took the pid
    // The open, which waits for decoyd's answer: the later read may come
    // when the process has ended and its executable can no longer be read.
    const auto alert = AwaitAlert(daemon, 5s, [first](const rapidjson::Document& line) {
      return Number(line, "process.pid") == first && Text(line, "event.action") == "open";
    });
    ASSERT_TRUE(alert) << "the process that reused pid " << first << " was not alerted";
    EXPECT_EQ(Text(*alert, "process.executable"), other);
    const auto more = daemon.AlertsWithin(300ms);
    for (const rapidjson::Document& line : more) {
      EXPECT_NE(Text(line, "process.executable"), ignored) << "the ignored program was alerted";
    }
    EXPECT_EQ(daemon.Terminate(), 0);
    return;
  }
  GTEST_SKIP() << "other processes took the pid in every attempt";
}

// The inotify queue's bound in force for this process.
int InotifyQueueBound() {
  std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
  int bound = 0;
  return in >> bound ? bound : 0;
}

// An overflow of the kernel's queue is an alert line, and every decoy is
// checked again: one changed while its events were lost is alerted.
TEST(KernelQueue, OverflowIsSaidAndChangedDecoysAreFound) {
  const int bound = InotifyQueueBound();
  if (bound <= 0 || bound > 200000) GTEST_SKIP() << "inotify queue bound " << bound;
  Sandbox sandbox;
  Daemon daemon(Extend(sandbox.RunArguments("inotify", sandbox.WriteRules()),
                       {"--window", "0", "--alert-cap", "0"}));
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  std::vector<std::string> decoys = sandbox.DecoysInDocuments();
  std::sort(decoys.begin(), decoys.end());
  ASSERT_GE(decoys.size(), 2u);
  // While decoyd cannot read, more touches than the queue holds (an open
  // and a read each, which the kernel does not merge), then a change.
  ASSERT_EQ(kill(daemon.Pid(), SIGSTOP), 0);
  for (int i = 0; i < bound; ++i) ReadOnce(decoys[0]);
  std::ofstream(decoys[1], std::ios::app) << "changed while unseen";
  ASSERT_EQ(kill(daemon.Pid(), SIGCONT), 0);
  bool lost = false;
  bool found = false;
  const auto deadline = Clock::now() + 20s;
  while (!(lost && found) && Clock::now() < deadline) {
    auto alert = daemon.NextAlert(1s);
    if (!alert) continue;
    lost = lost || Text(*alert, "event.action") == "events-lost";
    found = found || (Text(*alert, "file.path") == decoys[1] &&
                      Text(*alert, "message").find("checked") != std::string::npos);
  }
  EXPECT_TRUE(lost) << "the overflow is an alert line";
  EXPECT_TRUE(found) << "the decoy changed during the overflow is alerted";
  EXPECT_EQ(daemon.Terminate(), 0);
}

// --alert-cap: past N alerts a minute by one user (inotify names none, so
// every touch counts against "unknown"), touches are only counted, and the
// count comes in one line when decoyd stops.
TEST(AlertCap, AlertsPastTheCapAreCountedInOneLine) {
  Sandbox sandbox;
  Daemon daemon(Extend(sandbox.RunArguments("inotify", sandbox.WriteRules()),
                       {"--window", "0", "--alert-cap", "2"}));
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  const std::vector<std::string> decoys = sandbox.DecoysInDocuments();
  ASSERT_GE(decoys.size(), 3u);
  for (const std::string& decoy : decoys) ReadOnce(decoy);
  // Every decoy's open is a touch: all but two are withheld.
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(daemon.Terminate(), 0) << daemon.StandardError();
  size_t written = 0;
  std::vector<rapidjson::Document> capped;
  for (rapidjson::Document& alert : daemon.AlertsWithin(1s)) {
    if (Text(alert, "event.action") == "alerts-capped") {
      capped.push_back(std::move(alert));
    } else {
      ++written;
    }
  }
  EXPECT_EQ(written, 2u);
  ASSERT_EQ(capped.size(), 1u);
  EXPECT_EQ(Number(capped[0], "decoy.cap"), 2);
  EXPECT_GE(Number(capped[0], "decoy.capped"), static_cast<int64_t>(decoys.size()) - 2);
}

// One decoyd per data folder: a second `run` exits 2 naming the pid of the
// first, `clean` refuses while it runs, and both work once it has ended.
TEST(Instance, SecondRunAndCleanRefusedWhileOneRuns) {
  Sandbox sandbox;
  const std::vector<std::string> arguments = sandbox.RunArguments("inotify", sandbox.WriteRules());
  Daemon daemon(arguments);
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  const std::vector<std::string> decoys = sandbox.DecoysInDocuments();
  ASSERT_FALSE(decoys.empty());

  const Finished second = RunToEnd(arguments);
  EXPECT_EQ(second.exitStatus, 2);
  EXPECT_NE(second.standardError.find("pid " + std::to_string(daemon.Pid())), std::string::npos)
      << second.standardError;
  const Finished clean = RunToEnd(WithFlags(sandbox, {"clean"}));
  EXPECT_EQ(clean.exitStatus, 2);
  EXPECT_NE(clean.standardError.find("pid " + std::to_string(daemon.Pid())), std::string::npos)
      << clean.standardError;
  EXPECT_EQ(sandbox.DecoysInDocuments(), decoys) << "nothing was planted or removed by either";

  ReadOnce(decoys[0]);
  EXPECT_TRUE(AwaitAlert(daemon, 5s, TouchOf(decoys[0], "open"))) << "the first still watches";
  EXPECT_EQ(daemon.Terminate(), 0);
  EXPECT_EQ(RunToEnd(WithFlags(sandbox, {"clean"})).exitStatus, 0);
}

// A decoy renamed, and a folder of decoys renamed: each rename is an alert,
// and the decoy stays watched where it went, alerted under its registered
// path (fanotify also says where it is now).
TEST_P(BothSources, RenamedDecoyAndRenamedFolderStayWatched) {
  Sandbox sandbox;
  Daemon daemon(Extend(sandbox.RunArguments(GetParam(), sandbox.WriteRules()), {"--window", "0"}));
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  std::vector<std::string> decoys = sandbox.DecoysInDocuments();
  std::sort(decoys.begin(), decoys.end());
  ASSERT_GE(decoys.size(), 2u);
  const bool fanotify = std::string(GetParam()) == "fanotify";

  const std::string renamed = sandbox.Documents() + "/renamed.bin";
  ASSERT_EQ(rename(decoys[0].c_str(), renamed.c_str()), 0);
  EXPECT_TRUE(AwaitAlert(daemon, 5s, TouchOf(decoys[0], "rename")));
  ASSERT_TRUE(ReadOnce(renamed));
  auto read = AwaitAlert(daemon, 5s, TouchOf(decoys[0], "read"));
  ASSERT_TRUE(read) << "the renamed decoy is still watched";
  if (fanotify) {
    EXPECT_EQ(Text(*read, "decoy.real_path"), renamed);
  }

  const std::string moved = sandbox.Root() + "/c/Users/alice/Docs.old";
  ASSERT_EQ(rename(sandbox.Documents().c_str(), moved.c_str()), 0);
  EXPECT_TRUE(AwaitAlert(daemon, 5s, TouchOf(decoys[1], "rename")));
  const std::string movedDecoy = moved + "/" + std::filesystem::path(decoys[1]).filename().string();
  ASSERT_TRUE(ReadOnce(movedDecoy));
  read = AwaitAlert(daemon, 5s, TouchOf(decoys[1], "read"));
  ASSERT_TRUE(read) << "a decoy moved with its folder is still watched";
  if (fanotify) {
    EXPECT_EQ(Text(*read, "decoy.real_path"), movedDecoy);
  }
  EXPECT_EQ(daemon.Terminate(), 0);
}

// What a decoy seen at its own path goes through before it is read again,
// by which path it is read then, and the real path its alerts must name
// (empty: none, it was read at its own path).
struct PathChange {
  const char* name;
  // Changes the layout of `sandbox` around `decoy`; the path to read it by.
  std::string (*change)(const Sandbox& sandbox, const std::string& decoy);
  bool realPathNamed;
  const char* mountPoint = nullptr;  // in the profile, unmounted after the test
};

std::string ProfileFile(const Sandbox& sandbox, const char* name) {
  return sandbox.Root() + "/c/Users/alice/" + name;
}

const PathChange kPathChanges[] = {
    {"Unchanged", [](const Sandbox&, const std::string& decoy) { return decoy; }, false},
    {"Renamed",
     [](const Sandbox& sandbox, const std::string& decoy) {
       const std::string renamed = sandbox.Documents() + "/renamed.bin";
       return rename(decoy.c_str(), renamed.c_str()) == 0 ? renamed : std::string();
     },
     true},
    {"FolderRenamed",
     [](const Sandbox& sandbox, const std::string& decoy) {
       const std::string moved = ProfileFile(sandbox, "Docs.old");
       return rename(sandbox.Documents().c_str(), moved.c_str()) == 0
                  ? moved + "/" + std::filesystem::path(decoy).filename().string()
                  : std::string();
     },
     true},
    {"HardLinked",
     [](const Sandbox& sandbox, const std::string& decoy) {
       const std::string linked = ProfileFile(sandbox, "linked.bin");
       return link(decoy.c_str(), linked.c_str()) == 0 ? linked : std::string();
     },
     true},
    // One name again, but not the decoy's: read at once, while the deletion
    // may not have been taken yet.
    {"HardLinkedAndDecoyNameRemoved",
     [](const Sandbox& sandbox, const std::string& decoy) {
       const std::string linked = ProfileFile(sandbox, "kept.bin");
       return link(decoy.c_str(), linked.c_str()) == 0 && unlink(decoy.c_str()) == 0
                  ? linked
                  : std::string();
     },
     true},
    // The same file and name through another mount of its folder.
    {"ThroughABindMount",
     [](const Sandbox& sandbox, const std::string& decoy) {
       const std::string bound = ProfileFile(sandbox, "bound");
       return mkdir(bound.c_str(), 0700) == 0 && mount(sandbox.Documents().c_str(), bound.c_str(),
                                                       nullptr, MS_BIND, nullptr) == 0
                  ? bound + "/" + std::filesystem::path(decoy).filename().string()
                  : std::string();
     },
     true, "bound"},
};

// Unmounts what a case mounted, however the test ends.
struct MountUndo {
  std::string path;
  ~MountUndo() {
    if (!path.empty()) umount2(path.c_str(), MNT_DETACH);
  }
};

class PathChangeTest : public testing::TestWithParam<PathChange> {
 protected:
  void SetUp() override {
    if (!FanotifyAvailable()) GTEST_SKIP() << "fanotify needs root or CAP_SYS_ADMIN";
  }
};

// A decoy first read at its own path, then renamed, moved with its folder,
// linked, reached through a bind mount or left alone: its next open and
// read name the path it was opened by as the real path, and nothing when
// that is its own.
TEST_P(PathChangeTest, ATouchAfterTheChangeNamesThePathItWasOpenedBy) {
  Sandbox sandbox;
  Daemon daemon(Extend(sandbox.RunArguments("fanotify", sandbox.WriteRules()), {"--window", "0"}));
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  const std::vector<std::string> decoys = sandbox.DecoysInDocuments();
  ASSERT_FALSE(decoys.empty());
  const std::string& decoy = decoys[0];
  ASSERT_TRUE(ReadOnce(decoy));
  const auto first = AwaitAlert(daemon, 5s, TouchOf(decoy, "read"));
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->HasMember("decoy") && (*first)["decoy"].HasMember("real_path"));

  MountUndo undo;
  if (GetParam().mountPoint != nullptr) undo.path = ProfileFile(sandbox, GetParam().mountPoint);
  const std::string path = GetParam().change(sandbox, decoy);
  ASSERT_FALSE(path.empty()) << std::strerror(errno);
  ASSERT_TRUE(ReadOnce(path));
  for (const char* action : {"open", "read"}) {
    const auto alert = AwaitAlert(daemon, 5s, TouchOf(decoy, action));
    ASSERT_TRUE(alert) << action;
    const bool named = (*alert)["decoy"].HasMember("real_path");
    EXPECT_EQ(named, GetParam().realPathNamed) << action;
    if (GetParam().realPathNamed) {
      EXPECT_EQ(Text(*alert, "decoy.real_path"), path) << action;
    }
  }
  EXPECT_EQ(daemon.Terminate(), 0);
}

INSTANTIATE_TEST_SUITE_P(Changes, PathChangeTest, testing::ValuesIn(kPathChanges),
                         [](const testing::TestParamInfo<PathChange>& change) {
                           return std::string(change.param.name);
                         });

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// After the alert file is moved away (log rotation), SIGUSR1 makes decoyd
// write to a new file of the same name.
TEST(LogRotation, SigusrOneReopensTheAlertFile) {
  Sandbox sandbox;
  const std::string alerts = sandbox.Root() + "/alerts.json";
  Daemon daemon(Extend(sandbox.RunArguments("inotify", sandbox.WriteRules()),
                       {"--window", "0", "--alert-file", alerts}));
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  const std::vector<std::string> decoys = sandbox.DecoysInDocuments();
  ASSERT_FALSE(decoys.empty());
  ReadOnce(decoys[0]);
  ASSERT_TRUE(AwaitAlert(daemon, 5s, TouchOf(decoys[0], "read")));
  ASSERT_EQ(rename(alerts.c_str(), (alerts + ".1").c_str()), 0);
  ASSERT_EQ(kill(daemon.Pid(), SIGUSR1), 0);
  // The signal is taken in the daemon's own time; touches go on until a
  // line shows up in the new file.
  const auto deadline = Clock::now() + 10s;
  while (FileText(alerts).find(decoys[0]) == std::string::npos && Clock::now() < deadline) {
    ReadOnce(decoys[0]);
    daemon.AlertsWithin(100ms);
  }
  EXPECT_NE(FileText(alerts).find(decoys[0]), std::string::npos);
  EXPECT_NE(FileText(alerts + ".1").find(decoys[0]), std::string::npos);
  EXPECT_EQ(daemon.Terminate(), 0);
}

// The decoy files in `folder` (their names carry the key id "k9").
std::vector<std::string> DecoysIn(const std::string& folder) {
  std::vector<std::string> decoys;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().find("k9") != std::string::npos) {
      decoys.push_back(entry.path().string());
    }
  }
  return decoys;
}

// A profile whose Documents is a symlink to a folder of the profile: reads
// of its decoys alert with both sources under the registered path (the
// link's), and --block denies opens through either path.
TEST_P(BothSources, DecoysInASymlinkedFolderAreWatched) {
  Sandbox sandbox;
  const std::string profile = sandbox.Drive() + "/Users/carol";
  std::filesystem::create_directories(profile + "/Stored documents");
  std::filesystem::create_directory_symlink("Stored documents", profile + "/Documents");
  const bool fanotify = std::string(GetParam()) == "fanotify";
  std::vector<std::string> extra = {"--window", "0"};
  if (fanotify) extra.push_back("--block");
  Daemon daemon(Extend(sandbox.RunArguments(GetParam(), sandbox.WriteRules()), extra));
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  const std::vector<std::string> decoys = DecoysIn(profile + "/Documents");
  ASSERT_FALSE(decoys.empty()) << "decoys are planted through the link";
  const std::string name = std::filesystem::path(decoys[0]).filename().string();
  const std::string real = profile + "/Stored documents/" + name;

  for (const std::string& path : {decoys[0], real}) {
    if (fanotify) {
      EXPECT_FALSE(ReadOnce(path)) << "the open of " << path << " is denied";
      const auto alert = AwaitAlert(daemon, 5s, [&](const rapidjson::Document& line) {
        return Text(line, "event.outcome") == "failure";
      });
      ASSERT_TRUE(alert) << path;
      EXPECT_EQ(Text(*alert, "file.path"), decoys[0]);
      EXPECT_EQ(Text(*alert, "decoy.real_path"), real);
    } else {
      ASSERT_TRUE(ReadOnce(path));
      EXPECT_TRUE(AwaitAlert(daemon, 5s, TouchOf(decoys[0], "read"))) << path;
    }
  }
  EXPECT_EQ(daemon.Terminate(), 0);
  EXPECT_TRUE(DecoysIn(profile + "/Documents").empty());
}

// A strict parser: every byte of the line is valid UTF-8 and the line is JSON.
bool StrictlyValid(const std::string& line) {
  const std::string program =
      "import json,sys\n"
      "json.loads(sys.stdin.buffer.read().decode('utf-8', 'strict'))\n";
  const std::string file = std::filesystem::temp_directory_path() / "decoyd-line-XXXXXX";
  std::string pattern = file;
  const int descriptor = mkstemp(pattern.data());
  if (descriptor < 0) return false;
  const bool written =
      write(descriptor, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(descriptor);
  const bool valid =
      written && std::system(("python3 -c \"" + program + "\" < '" + pattern + "'").c_str()) == 0;
  unlink(pattern.c_str());
  return valid;
}

// A decoy whose folder name, and a toucher whose executable name, hold a
// byte that is not UTF-8: the alert line passes a strict parser, and the
// names come back by undoing the escape.
TEST_F(FanotifyOnly, NamesThatAreNotUtf8GiveValidLines) {
  if (std::system("python3 -c pass") != 0) GTEST_SKIP() << "python3 is not installed";
  Sandbox sandbox;
  const std::string profile = sandbox.Drive() +
                              "/Users/b\xff"
                              "b";
  std::filesystem::create_directories(profile + "/Documents");
  const std::string program = sandbox.Root() +
                              "/he\xfe\xff"
                              "ad";
  std::filesystem::copy_file("/usr/bin/head", program);
  Daemon daemon(Extend(sandbox.RunArguments("fanotify", sandbox.WriteRules()), {"--window", "0"}));
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  const std::vector<std::string> decoys = DecoysIn(profile + "/Documents");
  ASSERT_FALSE(decoys.empty());
  const pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    const int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, STDOUT_FILENO);
    execl(program.c_str(), "head", "-c", "1", decoys[0].c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string line;
  const auto deadline = Clock::now() + 5s;
  while (line.empty() && Clock::now() < deadline) line = daemon.NextRawLine(1s);
  ASSERT_FALSE(line.empty()) << "no alert";
  EXPECT_TRUE(StrictlyValid(line)) << line;
  EXPECT_NE(line.find("b\\udcffb"), std::string::npos) << line;
  EXPECT_NE(line.find("he\\udcfe\\udcffad"), std::string::npos) << line;
  EXPECT_EQ(daemon.Terminate(), 0);
}

}  // namespace
}  // namespace DecoydTest
