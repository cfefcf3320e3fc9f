// decoyd running against a sandbox: which touches give alerts, of which
// kind, how fast, from which process; what planting, removal, --keep and
// clean leave behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "tests/decoyd/support/decoyd_process.h"

namespace DecoydTest {
namespace {

// One operation a process may do on a file, and the alert it must give.
struct Touch {
  // Becomes the tail of the generated test name, so it has to be unique in the table and made of
  // letters, digits or underscores, as GoogleTest requires.
  const char* name;
  std::function<void(const std::string& path)> perform;
  // Expected in event.action. It also selects which of the resulting alerts are counted and have
  // their kind and type checked.
  const char* action;
  int64_t kind;
  const char* type;
};

// Returns void because ASSERT_GE needs that. A failed open ends this helper and marks the test
// failed, but the calling test carries on.
void OpenAndClose(const std::string& path) {
  const int file = open(path.c_str(), O_RDONLY);
  ASSERT_GE(file, 0) << path;
  close(file);
}

void ReadOneByte(const std::string& path) {
  const int file = open(path.c_str(), O_RDONLY);
  ASSERT_GE(file, 0) << path;
  char byte;
  // Needs a file with at least one byte: on an empty file read returns 0 and the expectation
  // fails. This holds for the user file as well as for the decoy.
  EXPECT_EQ(read(file, &byte, 1), 1);
  close(file);
}

void WriteOneByte(const std::string& path) {
  // Opened without O_TRUNC, so the byte overwrites the first one and a non-empty file keeps its
  // size.
  const int file = open(path.c_str(), O_WRONLY);
  ASSERT_GE(file, 0) << path;
  EXPECT_EQ(write(file, "x", 1), 1);
  close(file);
}

// A touch may cause more actions than the one its row names. WriteOneByte opens, writes and
// closes, and serves two rows: one looks for "write" with kind 40, the other for "close-write"
// with kind 41.
const Touch kTouches[] = {
    {"Open", OpenAndClose, "open", 38, "access"},
    {"Read", ReadOneByte, "read", 39, "access"},
    {"Write", WriteOneByte, "write", 40, "change"},
    {"CloseAfterWrite", WriteOneByte, "close-write", 41, "change"},
    {"Attributes", [](const std::string& path) { ASSERT_EQ(chmod(path.c_str(), 0600), 0); },
     "attributes", 45, "change"},
    {"Rename",
     [](const std::string& path) { ASSERT_EQ(rename(path.c_str(), (path + ".x").c_str()), 0); },
     "rename", 46, "change"},
    {"Replace",
     [](const std::string& path) {
       // The replacement is written beside the target, so the rename stays within one directory.
       // The temporary stream is closed at the end of its statement, so the content is written out
       // before the rename puts the new file at the old path.
       const std::string other = path + ".new";
       std::ofstream(other) << "other";
       ASSERT_EQ(rename(other.c_str(), path.c_str()), 0);
     },
     "replace", 47, "change"},
    {"Delete", [](const std::string& path) { ASSERT_EQ(unlink(path.c_str()), 0); }, "delete", 42,
     "deletion"},
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name for the parameter
// instead of its raw bytes.
void PrintTo(const Touch& touch, std::ostream* out) {
  *out << touch.name;
}

// Writes the default rules into the sandbox as a side effect, then appends the extra flags after
// the standard ones. Tests that need particular rules call RunArguments themselves.
std::vector<std::string> DaemonArguments(const Sandbox& sandbox, const std::string& source,
                                         std::vector<std::string> extra = {}) {
  std::vector<std::string> arguments = sandbox.RunArguments(source, sandbox.WriteRules());
  for (std::string& flag : extra) arguments.push_back(std::move(flag));
  return arguments;
}

size_t CountWithAction(const std::vector<rapidjson::Document>& alerts, const char* action) {
  size_t count = 0;
  // Adds each comparison as 0 or 1: for the actions open, write, open and a search for "open" the
  // result is 2.
  for (const rapidjson::Document& alert : alerts) count += Text(alert, "event.action") == action;
  return count;
}

class SourceTest : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so without the privilege the inotify cases
    // still run and the fanotify ones are reported as skipped.
    if (std::string(GetParam()) == "fanotify" && !FanotifyAvailable()) {
      GTEST_SKIP() << "fanotify needs root or CAP_SYS_ADMIN";
    }
  }
};

// Runs with every pairing of source and touch: two sources times eight rows give 16 tests.
class TouchTest : public testing::TestWithParam<std::tuple<const char*, Touch>> {
 protected:
  void SetUp() override {
    if (std::string(std::get<0>(GetParam())) == "fanotify" && !FanotifyAvailable()) {
      GTEST_SKIP() << "fanotify needs root or CAP_SYS_ADMIN";
    }
  }
};

TEST_P(TouchTest, DecoyGivesOneAlertOfItsKindWithinOneSecondAndUserFileNone) {
  const auto& [source, touch] = GetParam();
  Sandbox sandbox;
  // Declared after the sandbox, so it is destroyed first and the sandbox outlives the daemon
  // working in it. The other tests keep the same order.
  Daemon daemon(DaemonArguments(sandbox, source));
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();

  // The same operation goes to the user file first, so any alert seen in this wait can't come from
  // the decoy. Rename and Delete take the file away from its path, so it can be touched just once
  // here.
  touch.perform(sandbox.UserFile());
  EXPECT_TRUE(daemon.AlertsWithin(200ms).empty()) << "a user file gave an alert";

  const std::vector<std::string> decoys = sandbox.DecoysInDocuments();
  ASSERT_FALSE(decoys.empty());
  const std::string decoy = decoys.front();
  // Taken before the touch, so the time the operation itself needs counts towards the one second.
  const auto touched = std::chrono::steady_clock::now();
  touch.perform(decoy);
  std::vector<rapidjson::Document> alerts;
  // Other actions of the same touch may be reported first, so reading goes on until the wanted one
  // appears. Each wait gets what is left of the second: after an alert at 300 ms, the next wait
  // lasts at most 700 ms.
  while (CountWithAction(alerts, touch.action) == 0 &&
         std::chrono::steady_clock::now() - touched < 1s) {
    auto alert = daemon.NextAlert(std::chrono::duration_cast<std::chrono::milliseconds>(
        1s - (std::chrono::steady_clock::now() - touched)));
    if (!alert) break;
    alerts.push_back(std::move(*alert));
  }
  ASSERT_EQ(CountWithAction(alerts, touch.action), 1u)
      << "no alert within 1 s; decoyd said: " << daemon.StandardError();
  // The loop stops at the first match and could not see a duplicate. This extra wait collects late
  // alerts, and a second one of the same action would make the next count 2.
  for (auto& late : daemon.AlertsWithin(150ms)) alerts.push_back(std::move(late));

  EXPECT_EQ(CountWithAction(alerts, touch.action), 1u);
  for (const rapidjson::Document& alert : alerts) {
    // Holds for the side actions too. After Rename the alert must carry the old path, not the one
    // ending in ".x", and Replace must not report the ".new" file.
    EXPECT_EQ(Text(alert, "file.path"), decoy);
    EXPECT_EQ(Text(alert, "event.kind"), "alert");
    EXPECT_EQ(Text(alert, "event.category"), "file");
    // For the "close-write" row, alerts for the open and the write may be present as well. They
    // belong to other rows, so their kind and type are not compared here.
    if (Text(alert, "event.action") != touch.action) continue;
    EXPECT_EQ(Number(alert, "decoy.kind"), touch.kind);
    EXPECT_EQ(Text(alert, "event.type"), touch.type);
    EXPECT_EQ(Text(alert, "file.directory"), sandbox.Documents());
    EXPECT_EQ(Text(alert, "decoy.source"), source);
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, TouchTest,
                         testing::Combine(testing::Values("inotify", "fanotify"),
                                          testing::ValuesIn(kTouches)),
                         [](const testing::TestParamInfo<TouchTest::ParamType>& test) {
                           // Gives names such as inotify_Open and fanotify_CloseAfterWrite.
                           return std::string(std::get<0>(test.param)) + "_" +
                                  std::get<1>(test.param).name;
                         });

TEST_P(SourceTest, PlantingAndRemovalGiveNoAlertAndSigtermLeavesNothing) {
  Sandbox sandbox;
  Daemon daemon(DaemonArguments(sandbox, GetParam()));
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  // Listed while the daemon runs. After termination the list should be empty, and the loop over it
  // would check nothing.
  const std::vector<std::string> decoys = sandbox.DecoysInDocuments();
  ASSERT_FALSE(decoys.empty());

  EXPECT_EQ(daemon.Terminate(), 0) << daemon.StandardError();
  // Reads after the daemon was terminated, so alerts caused by planting at the start and by
  // removal at the end would both show up here.
  EXPECT_FALSE(daemon.NextAlert(0ms).has_value()) << "planting or removal gave an alert";
  for (const std::string& decoy : decoys) EXPECT_FALSE(std::filesystem::exists(decoy)) << decoy;
  EXPECT_FALSE(std::filesystem::exists(sandbox.Drive() + "/tolodecoyfile"));

  std::vector<std::string> status = {"status", "--json"};
  for (const std::string& flag : sandbox.Flags()) status.push_back(flag);
  const Finished listed = RunToEnd(status);
  ASSERT_EQ(listed.exitStatus, 0) << listed.standardError;
  rapidjson::Document registry;
  registry.Parse(listed.standardOutput.c_str());
  // A failed parse leaves the document null, so this also catches invalid JSON before the member
  // access below, which needs an object.
  ASSERT_TRUE(registry.IsObject()) << listed.standardOutput;
  EXPECT_EQ(registry["folders"].Size(), 0u) << listed.standardOutput;
}

TEST_P(SourceTest, RepeatedTouchesGiveOneAlertThenTheirCount) {
  Sandbox sandbox;
  Daemon daemon(DaemonArguments(sandbox, GetParam()));
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  const std::string decoy = sandbox.DecoysInDocuments().front();
  // The kernel merges identical events it still queues, so each touch is
  // given time to be read before the next.
  constexpr int kTouchCount = 5;
  for (int i = 0; i < kTouchCount; ++i) {
    OpenAndClose(decoy);
    std::this_thread::sleep_for(30ms);
  }

  // Five touches must yield a single alert with count 1; the other four are held back for the
  // summary.
  const std::vector<rapidjson::Document> first = daemon.AlertsWithin(300ms);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(Number(first[0], "decoy.count"), 1);

  // Termination makes the daemon report the open window at once, so the test need not wait for it
  // to run out.
  ASSERT_EQ(daemon.Terminate(), 0);
  const auto summary = daemon.NextAlert(0ms);
  ASSERT_TRUE(summary.has_value()) << "the window's count was not reported";
  EXPECT_EQ(Text(*summary, "event.action"), "open");
  EXPECT_TRUE((*summary)["decoy"]["repeat"].GetBool());
  // The summary counts the whole window, including the touch already alerted: 5, not 4.
  EXPECT_EQ(Number(*summary, "decoy.count"), kTouchCount);
  EXPECT_FALSE(Text(*summary, "event.start").empty());
  EXPECT_FALSE(daemon.NextAlert(0ms).has_value());
}

TEST_P(SourceTest, WindowZeroAlertsEveryTouch) {
  Sandbox sandbox;
  Daemon daemon(DaemonArguments(sandbox, GetParam(), {"--window", "0"}));
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  const std::string decoy = sandbox.DecoysInDocuments().front();
  for (int i = 0; i < 3; ++i) {
    OpenAndClose(decoy);
    // Waiting for each alert before the next touch also keeps the kernel from merging the opens
    // into one event.
    const auto alert = daemon.NextAlert(1s);
    ASSERT_TRUE(alert.has_value()) << "touch " << i;
    EXPECT_EQ(Text(*alert, "event.action"), "open");
    EXPECT_EQ(Number(*alert, "decoy.count"), 1);
  }
  // With no window there must be no closing summary after the three alerts either.
  EXPECT_TRUE(daemon.AlertsWithin(100ms).empty());
}

TEST_P(SourceTest, KeepLeavesDecoysForTheNextStartAndCleanRemovesThem) {
  Sandbox sandbox;
  std::vector<std::string> firstRun;
  {
    // The inner block ends this daemon before the second one starts on the same sandbox.
    Daemon daemon(DaemonArguments(sandbox, GetParam(), {"--keep"}));
    ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
    firstRun = sandbox.DecoysInDocuments();
    ASSERT_EQ(daemon.Terminate(), 0);
  }
  ASSERT_FALSE(firstRun.empty());
  for (const std::string& decoy : firstRun) EXPECT_TRUE(std::filesystem::exists(decoy)) << decoy;

  std::vector<std::string> secondRun;
  {
    // Needs --keep as well: otherwise this run would remove its decoys on exit and leave clean
    // nothing to prove.
    Daemon daemon(DaemonArguments(sandbox, GetParam(), {"--keep"}));
    ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
    secondRun = sandbox.DecoysInDocuments();
    ASSERT_EQ(daemon.Terminate(), 0);
  }
  ASSERT_FALSE(secondRun.empty());

  std::vector<std::string> clean = {"clean"};
  for (const std::string& flag : sandbox.Flags()) clean.push_back(flag);
  const Finished cleaned = RunToEnd(clean);
  ASSERT_EQ(cleaned.exitStatus, 0) << cleaned.standardError;
  // Both lists are checked, so a decoy of the first run that the second no longer lists would
  // still be found.
  for (const auto* run : {&firstRun, &secondRun}) {
    for (const std::string& decoy : *run) EXPECT_FALSE(std::filesystem::exists(decoy)) << decoy;
  }
  EXPECT_TRUE(sandbox.DecoysInDocuments().empty());
  EXPECT_TRUE(std::filesystem::exists(sandbox.UserFile()));
}

// True for a non-empty list of paths that all end with `ending`.
bool AllEndWith(const std::vector<std::string>& paths, const std::string& ending) {
  // all_of is true for an empty range, so without the first test a run that planted nothing would
  // pass.
  return !paths.empty() && std::ranges::all_of(paths, [&](const std::string& path) {
    return path.ends_with(ending);
  });
}

TEST_P(SourceTest, SighupPlantsFromTheChangedRulesAndWatchesTheNewDecoys) {
  Sandbox sandbox;
  // The raw string keeps the quotes, so the argument is the JSON string ".txt" and not the bare
  // extension.
  Daemon daemon(sandbox.RunArguments(GetParam(), sandbox.WriteRules(R"(".txt")")));
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  const std::vector<std::string> before = sandbox.DecoysInDocuments();
  ASSERT_TRUE(AllEndWith(before, ".txt"));

  // The daemon knows just the path it was started with, so this call has to rewrite that same
  // file; its return value is not needed.
  sandbox.WriteRules(R"(".pdf")");
  ASSERT_EQ(kill(daemon.Pid(), SIGHUP), 0);
  // The signal is handled asynchronously. Until this message appears, the folder may still hold
  // the old decoys, so the checks below have to come after it.
  ASSERT_TRUE(daemon.AwaitMessage("decoyd: reloaded: watching", 10s)) << daemon.StandardError();
  EXPECT_TRUE(daemon.AlertsWithin(200ms).empty()) << "removal or planting gave an alert";
  for (const std::string& decoy : before) EXPECT_FALSE(std::filesystem::exists(decoy)) << decoy;
  const std::vector<std::string> after = sandbox.DecoysInDocuments();
  ASSERT_TRUE(AllEndWith(after, ".pdf"));

  OpenAndClose(after.front());
  const auto alert = daemon.NextAlert(1s);
  ASSERT_TRUE(alert.has_value()) << "a new decoy is not watched";
  EXPECT_EQ(Text(*alert, "file.path"), after.front());
  OpenAndClose(sandbox.UserFile());
  EXPECT_TRUE(daemon.AlertsWithin(200ms).empty()) << "a user file gave an alert";

  EXPECT_EQ(daemon.Terminate(), 0) << daemon.StandardError();
  for (const std::string& decoy : after) EXPECT_FALSE(std::filesystem::exists(decoy)) << decoy;
}

TEST_P(SourceTest, SighupWithBrokenRulesKeepsTheDecoysInPlaceWatched) {
  Sandbox sandbox;
  const std::string rules = sandbox.WriteRules(R"(".txt")");
  Daemon daemon(sandbox.RunArguments(GetParam(), rules));
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  const std::vector<std::string> decoys = sandbox.DecoysInDocuments();
  ASSERT_FALSE(decoys.empty());

  // The temporary stream truncates the file and closes it at the end of the statement, so the
  // broken text is in place before the signal is sent.
  std::ofstream(rules) << "{ not json";
  ASSERT_EQ(kill(daemon.Pid(), SIGHUP), 0);
  ASSERT_TRUE(daemon.AwaitMessage("decoyd: reload refused: ", 10s)) << daemon.StandardError();
  EXPECT_TRUE(daemon.AwaitMessage("not valid JSON", 0ms)) << daemon.StandardError();
  // Vector equality compares order as well as names, so a refused reload must neither replace, add
  // nor drop a decoy.
  EXPECT_EQ(sandbox.DecoysInDocuments(), decoys);

  OpenAndClose(decoys.front());
  const auto alert = daemon.NextAlert(1s);
  ASSERT_TRUE(alert.has_value()) << "the decoys in place are no longer watched";
  EXPECT_EQ(Text(*alert, "file.path"), decoys.front());
  EXPECT_EQ(daemon.Terminate(), 0) << daemon.StandardError();
  EXPECT_TRUE(sandbox.DecoysInDocuments().empty());
}

INSTANTIATE_TEST_SUITE_P(Sources, SourceTest, testing::Values("inotify", "fanotify"));

class FanotifyTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!FanotifyAvailable()) GTEST_SKIP() << "fanotify needs root or CAP_SYS_ADMIN";
  }
};

std::string OwnExecutable() {
  // Resolves the /proc link to the real path of the test program, the form in which the daemon
  // reports process.executable.
  return std::filesystem::canonical("/proc/self/exe").string();
}

TEST_F(FanotifyTest, AlertNamesTheProcessThatTouchedTheDecoy) {
  Sandbox sandbox;
  Daemon daemon(DaemonArguments(sandbox, "fanotify"));
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  OpenAndClose(sandbox.DecoysInDocuments().front());
  const auto alert = daemon.NextAlert(1s);
  ASSERT_TRUE(alert.has_value());
  // The decoy is opened by the test process itself, so its own pid is expected.
  EXPECT_EQ(Number(*alert, "process.pid"), getpid());
  EXPECT_EQ(Text(*alert, "process.executable"), OwnExecutable());
  EXPECT_TRUE((*alert)["decoy"]["process_known"].GetBool());
}

TEST_F(FanotifyTest, BlockDeniesOpensOfDecoysOnly) {
  Sandbox sandbox;
  Daemon daemon(DaemonArguments(sandbox, "fanotify", {"--block"}));
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  const std::string decoy = sandbox.DecoysInDocuments().front();

  // The user file must stay readable while blocking is on; this is the "only" in the test's name.
  const int user = open(sandbox.UserFile().c_str(), O_RDONLY);
  EXPECT_GE(user, 0) << std::strerror(errno);
  if (user >= 0) close(user);

  errno = 0;
  const int denied = open(decoy.c_str(), O_RDONLY);
  // Saved right away, because the close below could change errno.
  const int openError = errno;
  if (denied >= 0) close(denied);
  EXPECT_LT(denied, 0);
  // A denied fanotify permission event fails the open with EPERM. EACCES would point to the file's
  // mode instead.
  EXPECT_EQ(openError, EPERM);

  const auto alert = daemon.NextAlert(1s);
  ASSERT_TRUE(alert.has_value());
  // A denied open has its own kind, 405, where a plain open has 38.
  EXPECT_EQ(Number(*alert, "decoy.kind"), 405);
  EXPECT_EQ(Text(*alert, "event.type"), "access,denied");
  EXPECT_EQ(Text(*alert, "event.outcome"), "failure");
  EXPECT_EQ(Number(*alert, "process.pid"), getpid());
  EXPECT_EQ(Text(*alert, "file.path"), decoy);
}

TEST_F(FanotifyTest, IgnoredProgramGivesNoAlertOthersDo) {
  Sandbox sandbox;
  // The ignored program is this test itself, so its own open below must stay silent.
  Daemon daemon(DaemonArguments(sandbox, "fanotify", {"--ignore-exe", OwnExecutable()}));
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  const std::string decoy = sandbox.DecoysInDocuments().front();
  OpenAndClose(decoy);
  EXPECT_TRUE(daemon.AlertsWithin(200ms).empty());

  // A shell that opens the decoy and stays a moment, so that its program
  // can still be read when the event arrives. The path travels in the
  // environment: decoy names may hold quotes.
  ASSERT_EQ(setenv("DECOYD_TEST_DECOY", decoy.c_str(), 1), 0);
  // The redirection on exec opens the decoy in the shell itself, so the shell is the process the
  // event names, not sleep.
  ASSERT_EQ(std::system("exec 3< \"$DECOYD_TEST_DECOY\"; sleep 0.3"), 0);
  const auto alert = daemon.NextAlert(1s);
  ASSERT_TRUE(alert.has_value());
  // /bin/sh is often a symbolic link, so the expected path is resolved before the comparison.
  EXPECT_EQ(Text(*alert, "process.executable"), std::filesystem::canonical("/bin/sh").string());
}

}  // namespace
}  // namespace DecoydTest
