// The details an alert gives of the process that touched a decoy, read from
// the kernel's process record, and the alert line's fields and their types
// in the schema.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rapidjson/pointer.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hosts/decoyd/alerts/alert.h"
#include "hosts/decoyd/cli/resume_command.h"
#include "hosts/decoyd/events/process_details.h"
#include "tests/decoyd/support/ecs_check.h"

namespace Decoyd {
namespace {

using namespace std::chrono_literals;
using DecoydTest::EcsViolations;
using DecoydTest::EcsViolationsOfLine;
using DecoydTest::ParseStrictly;

// A child process: a shell that waits, with `extra` as its further
// arguments; killed and reaped when the object goes; `pidfd` names it.
class Sleeper {
 public:
  // The argv pointers point into the strings of the member `arguments`, which is filled before
  // this body runs. The strings must stay unchanged until execvp has taken them.
  explicit Sleeper(const std::vector<std::string>& extra = {}) : arguments(Arguments(extra)) {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      // A group of its own, so that the shell's sleep ends with it.
      setpgid(0, 0);
      execvp("sh", argv.data());
      // If exec fails, the child is still a copy of the test program. _exit ends it without
      // running the parent's exit handlers or going on with the tests.
      _exit(127);
    }
    pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    // The child runs the shell once /proc shows its arguments.
    for (int tries = 0; tries < 500; ++tries) {
      // Before the exec, /proc still shows the test program's own arguments, so the script in
      // third place tells the two apart. Once it is there, setpgid has run as well, and End can
      // signal the group. The sleeps add up to about a second (500 times 2 ms); after that the
      // constructor returns without an error, and it is left to the test's own checks to notice.
      ProcessDetails details;
      if (ReadProcessDetails(pid, -1, details) && details.args.size() > 2 &&
          details.args[2] == kScript) {
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  ~Sleeper() {
    if (pid > 0) End();
    if (pidfd >= 0) close(pidfd);
  }
  // The negative pid signals the whole group the child made, so the sleep started by the shell
  // dies too. After waitpid the kernel may give the number to another process, so pid is set to -1
  // and the destructor does not signal it again. The pidfd stays open for tests that look at an
  // ended process.
  void End() {
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }

  // The final `:` gives the shell something to do after sleep. Without it a shell may exec sleep
  // in its own place, and /proc would show sleep's arguments instead of these.
  static constexpr const char* kScript = "sleep 30; :";
  std::vector<std::string> arguments;
  pid_t pid = -1;
  // Stays negative when pidfd_open fails, and the destructor then has nothing to close.
  int pidfd = -1;

 private:
  // The word after the script becomes $0, which the second "sh" fills. The extra words follow as
  // $1 onward and the script ignores them, so the first of them is at index 4 of the process's
  // arguments.
  static std::vector<std::string> Arguments(const std::vector<std::string>& extra) {
    std::vector<std::string> all{"sh", "-c", kScript, "sh"};
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  }
};

// The empty last argument checks that nothing is dropped at the end: six arguments must come back,
// the fixed four and these two. The child was forked here, so its parent is this process and its
// user is this process's effective user.
TEST(ProcessDetails, AreTheKernelsRecordOfTheProcess) {
  Sleeper sleeper({"second argument", ""});
  ASSERT_GT(sleeper.pid, 0);
  ASSERT_GE(sleeper.pidfd, 0);
  ProcessDetails details;
  ASSERT_TRUE(ReadProcessDetails(sleeper.pid, sleeper.pidfd, details));
  EXPECT_TRUE(details.known);
  EXPECT_EQ(details.userId, geteuid());
  EXPECT_EQ(details.parentPid, getpid());
  EXPECT_EQ(details.args, sleeper.arguments);
  EXPECT_FALSE(details.argsTruncated);
}

// End has reaped the child, so its number alone proves nothing: another process could have it by
// now. The pidfd still stands for the ended child, whoever holds the number.
TEST(ProcessDetails, AnEndedProcessIsNotReadAndItsPidfdProvesIt) {
  Sleeper sleeper;
  const pid_t pid = sleeper.pid;
  sleeper.End();
  ProcessDetails details;
  // Set beforehand to show that a failed read clears old details, so that a reused object cannot
  // pass off an earlier process as this one.
  details.known = true;
  EXPECT_FALSE(ReadProcessDetails(pid, sleeper.pidfd, details));
  EXPECT_FALSE(details.known);
  EXPECT_TRUE(details.args.empty());
  // Zero and negative numbers name no single process and must be refused even without a pidfd.
  EXPECT_FALSE(ReadProcessDetails(0, -1, details));
  EXPECT_FALSE(ReadProcessDetails(-5, -1, details));
}

// One extra argument of twice the bound goes past it by itself, so the cut falls inside that
// argument and the four fixed ones before it stay whole.
TEST(ProcessDetails, LongArgumentsAreCutAtTheBound) {
  const std::string longArgument(kMaxArgumentBytes * 2, 'a');
  Sleeper sleeper({longArgument});
  ProcessDetails details;
  ASSERT_TRUE(ReadProcessDetails(sleeper.pid, sleeper.pidfd, details));
  EXPECT_TRUE(details.argsTruncated);
  ASSERT_EQ(details.args.size(), 5u);
  EXPECT_EQ(details.args[2], Sleeper::kScript);
  // Each whole argument costs its length and a NUL: "sh", "-c", the script of 11 characters and
  // "sh" take 3 + 3 + 12 + 3 = 21 bytes. The cut one therefore keeps kMaxArgumentBytes - 21
  // letters. The loop counts a NUL for it as well, which the subtraction below takes off again.
  size_t bytes = 0;
  for (const std::string& argument : details.args) bytes += argument.size() + 1;
  EXPECT_EQ(bytes - 1, kMaxArgumentBytes) << "the cut argument has no NUL of its own";
  EXPECT_EQ(details.args[4], std::string(details.args[4].size(), 'a'));
}

// The lengths are given because a string_view made from the literal alone would stop at its first
// NUL. A NUL ends an argument rather than parting two, so "a\0b\0" gives two arguments and not an
// empty third. Text after the last NUL still counts as one, as "cut" does.
TEST(ProcessDetails, SplitArgumentsAtEachNul) {
  const struct {
    std::string_view text;
    std::vector<std::string> args;
  } kCases[] = {
      {std::string_view("a\0b\0", 4), {"a", "b"}},
      {std::string_view("a\0\0c\0", 5), {"a", "", "c"}},
      {std::string_view("a b c", 5), {"a b c"}},  // rewritten by the process, no NUL
      {std::string_view("ab\0cut", 6), {"ab", "cut"}},
      {std::string_view(), {}},
  };
  for (const auto& entry : kCases) {
    EXPECT_EQ(SplitArguments(entry.text), entry.args) << entry.text.size();
  }
}

TEST(UserNames, NamesFromTheUserDatabase) {
  UserNames names;
  EXPECT_EQ(names.Of(0), "root");
  EXPECT_EQ(names.Of(0), "root");  // remembered
  // A number with no entry in the user database gives an empty name, not an error.
  EXPECT_EQ(names.Of(3999999999u), "");
}

// A complete alert with its process and user known, from which the tests change or blank single
// members. The path is also the last of the three arguments.
Alert TouchedBy(FileOperation operation, const std::string& path) {
  Alert alert;
  alert.event.operation = operation;
  alert.event.path = path;
  alert.event.pid = 4242;
  alert.event.executable = "/usr/bin/shred";
  alert.event.process.known = true;
  alert.event.process.userId = 1000;
  alert.event.process.parentPid = 77;
  alert.event.process.args = {"shred", "-u", path};
  alert.userName = "alice";
  alert.kind = EventKindOf(operation);
  alert.source = "fanotify";
  alert.time = std::chrono::system_clock::now();
  return alert;
}

// A function that returns a value cannot use ASSERT macros, so a bad line is recorded and the
// document returned all the same. Assert IsObject before indexing the result, because RapidJSON
// asserts on member access to anything else.
rapidjson::Document LineOf(const Alert& alert) {
  rapidjson::Document document;
  const std::string line = FormatAlertLine(alert);
  EXPECT_EQ(ParseStrictly(line, document), "") << line;
  EXPECT_EQ(EcsViolations(document), "") << line;
  return document;
}

TEST(AlertFields, EveryFieldWithItsSchemaType) {
  const rapidjson::Document line =
      LineOf(TouchedBy(FileOperation::kWrite, "/home/alice/Documents/Budget 2026.xlsx"));
  ASSERT_TRUE(line.IsObject());
  EXPECT_STREQ(line["ecs"]["version"].GetString(), kEcsVersion.data());
  char host[256] = {};
  // The size passed is one short of the zeroed buffer, so the name stays terminated even if it is
  // cut.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_STREQ(line["host"]["name"].GetString(), host);
  // The user id is a string in the schema although it is a number in the alert, while process ids
  // stay numbers.
  EXPECT_STREQ(line["user"]["id"].GetString(), "1000");
  EXPECT_STREQ(line["user"]["name"].GetString(), "alice");
  EXPECT_EQ(line["process"]["pid"].GetInt64(), 4242);
  EXPECT_STREQ(line["process"]["name"].GetString(), "shred");
  ASSERT_TRUE(line["process"]["args"].IsArray());
  EXPECT_STREQ(line["process"]["args"][1].GetString(), "-u");
  EXPECT_EQ(line["process"]["args_count"].GetInt64(), 3);
  EXPECT_EQ(line["process"]["parent"]["pid"].GetInt64(), 77);
  EXPECT_STREQ(line["file"]["extension"].GetString(), "xlsx");
  EXPECT_EQ(line["event"]["severity"].GetInt64(), kSeverityHigh);
  EXPECT_FALSE(line["decoy"].HasMember("args_truncated"));
}

TEST(AlertFields, TypeAndSeverityFollowTheOperation) {
  const struct {
    FileOperation operation;
    const char* type;
    int64_t severity;
  } kCases[] = {
      {FileOperation::kOpen, "access", kSeverityMedium},
      {FileOperation::kRead, "access", kSeverityMedium},
      {FileOperation::kWrite, "change", kSeverityHigh},
      {FileOperation::kCloseWrite, "change", kSeverityHigh},
      {FileOperation::kAttributes, "change", kSeverityHigh},
      {FileOperation::kRenameFrom, "change", kSeverityHigh},
      {FileOperation::kRenameTo, "change", kSeverityHigh},
      {FileOperation::kDelete, "deletion", kSeverityHigh},
  };
  for (const auto& entry : kCases) {
    const rapidjson::Document line = LineOf(TouchedBy(entry.operation, "/d/a.txt"));
    ASSERT_TRUE(line.IsObject());
    EXPECT_STREQ(line["event"]["type"][0].GetString(), entry.type) << ActionName(entry.operation);
    EXPECT_EQ(line["event"]["severity"].GetInt64(), entry.severity) << ActionName(entry.operation);
  }
  // An open is medium by itself, so high severity here can come only from `denied`.
  Alert denied = TouchedBy(FileOperation::kOpen, "/d/a.txt");
  denied.denied = true;
  EXPECT_EQ(LineOf(denied)["event"]["severity"].GetInt64(), kSeverityHigh);
}

// A dot at the start of the name makes no extension (".profile"), nor does one with nothing after
// it ("trailing.") or one in a folder's name ("/d.x/name"). The field is then absent, not empty.
// With several dots the last one counts: "archive.tar.gz" gives "gz".
TEST(AlertFields, ExtensionIsTheLastDotsTailWithoutTheDot) {
  const struct {
    const char* path;
    const char* extension;  // null: no file.extension
  } kCases[] = {
      {"/d/report.pdf", "pdf"},         {"/d/archive.tar.gz", "gz"}, {"/d/.profile", nullptr},
      {"/d/README", nullptr},           {"/d/trailing.", nullptr},   {"/d.x/name", nullptr},
      {"/d/Über.Änderung", "Änderung"},
  };
  for (const auto& entry : kCases) {
    const rapidjson::Document line = LineOf(TouchedBy(FileOperation::kOpen, entry.path));
    ASSERT_TRUE(line.IsObject());
    if (entry.extension == nullptr) {
      EXPECT_FALSE(line["file"].HasMember("extension")) << entry.path;
    } else {
      EXPECT_STREQ(line["file"]["extension"].GetString(), entry.extension) << entry.path;
    }
  }
}

// The same alert is written 1000 times, so the id must be made for each line and not derived from
// the alert's contents. Inserting an id that is already in the set gives false and fails the test.
TEST(AlertFields, EveryLineHasAnIdOfItsOwn) {
  const Alert alert = TouchedBy(FileOperation::kOpen, "/d/a.txt");
  std::set<std::string> ids;
  for (int i = 0; i < 1000; ++i) {
    const rapidjson::Document line = LineOf(alert);
    ASSERT_TRUE(line.IsObject());
    EXPECT_TRUE(ids.insert(line["event"]["id"].GetString()).second);
  }
}

TEST(AlertFields, UnknownProcessDetailsAreLeftOutNotGuessed) {
  Alert alert = TouchedBy(FileOperation::kOpen, "/d/a.txt");
  alert.event.process = ProcessDetails();
  alert.userName.clear();
  rapidjson::Document line = LineOf(alert);
  ASSERT_TRUE(line.IsObject());
  EXPECT_FALSE(line.HasMember("user"));
  EXPECT_FALSE(line["process"].HasMember("args"));
  EXPECT_FALSE(line["process"].HasMember("parent"));
  // The name survives without any arguments, as it comes from the executable's path.
  EXPECT_STREQ(line["process"]["name"].GetString(), "shred");

  // Only `known` and the cut mark are set; the user id keeps its default of 0. It must still be
  // written as "0", since `known` decides whether there is a user, not a number other than zero.
  // Otherwise root's touches would lose their user.
  alert.event.process.known = true;
  alert.event.process.argsTruncated = true;
  line = LineOf(alert);
  ASSERT_TRUE(line.IsObject());
  EXPECT_STREQ(line["user"]["id"].GetString(), "0");
  EXPECT_FALSE(line["user"].HasMember("name"));
  EXPECT_TRUE(line["decoy"]["args_truncated"].GetBool());
}

// Every kind of line decoyd writes, each as its writer makes it.
std::vector<std::pair<std::string, std::string>> EveryKindOfLine() {
  std::vector<std::pair<std::string, std::string>> lines;
  for (const FileOperation operation :
       {FileOperation::kOpen, FileOperation::kRead, FileOperation::kWrite,
        FileOperation::kCloseWrite, FileOperation::kAttributes, FileOperation::kRenameFrom,
        FileOperation::kRenameTo, FileOperation::kDelete}) {
    lines.emplace_back("touch " + std::string(ActionName(operation)),
                       FormatAlertLine(TouchedBy(operation, "/d/a.txt")));
  }
  Alert denied = TouchedBy(FileOperation::kOpen, "/d/a.txt");
  denied.denied = true;
  denied.kind = 405;
  lines.emplace_back("blocked open", FormatAlertLine(denied));
  // Builds a result inside the table's initializer: `adjust` sets the members that differ and the
  // rest keep their defaults.
  const auto made = [](ResponseAction action, const char* detail,
                       const std::function<void(ResponseResult&)>& adjust) {
    ResponseResult result;
    result.action = action;
    result.detail = detail;
    adjust(result);
    return result;
  };
  const struct {
    const char* what;
    ResponseResult result;
  } kResponses[] = {
      {"response done", made(ResponseAction::kStop, "stopped pid 4242",
                             [](ResponseResult& result) {
                               result.done = true;
                               result.incidentId = "inc-00000000000000ab";
                               result.processesActedOn = 3;
                             })},
      {"response failed", made(ResponseAction::kKill, "could not act", [](ResponseResult&) {})},
      {"response earlier", made(ResponseAction::kStop, "its job was resumed",
                                [](ResponseResult& result) { result.earlier = true; })},
      {"response unknown process",
       made(ResponseAction::kStop, "not known",
            [](ResponseResult& result) { result.processUnknown = true; })},
      {"process ended", made(ResponseAction::kStop, "process ended",
                             [](ResponseResult& result) { result.processEnded = true; })},
      {"response not called for", made(ResponseAction::kNone, "a read",
                                       [](ResponseResult& result) { result.notCalledFor = true; })},
  };
  for (const auto& entry : kResponses) {
    Alert responded = TouchedBy(FileOperation::kWrite, "/d/a.txt");
    responded.response = entry.result;
    lines.emplace_back(entry.what, FormatAlertLine(responded));
  }
  Alert repeats = TouchedBy(FileOperation::kRead, "/d/a.txt");
  repeats.summary = true;
  repeats.count = 12;
  // The start lies before the alert's time, so the line covers a span of ten seconds.
  repeats.start = repeats.time - std::chrono::seconds(10);
  lines.emplace_back("repeats of a window", FormatAlertLine(repeats));
  for (const CapKind cap : {CapKind::kUser, CapKind::kExecutable}) {
    // Copied from the repeats, so these lines carry a count and a start as well as the cap.
    Alert capped = repeats;
    capped.cappedBy = cap;
    capped.cap = 600;
    lines.emplace_back(cap == CapKind::kUser ? "capped by user" : "capped by executable",
                       FormatAlertLine(capped));
  }
  // Starts from a blank alert instead of TouchedBy, because neither a check nor inotify tells
  // which process touched the file.
  Alert checked;
  checked.event.operation = FileOperation::kWrite;
  checked.event.path = "/d/a.txt";
  checked.foundByCheck = true;
  checked.source = "inotify";
  checked.time = std::chrono::system_clock::now();
  lines.emplace_back("found changed by a check", FormatAlertLine(checked));
  Alert inotify = checked;
  inotify.foundByCheck = false;
  lines.emplace_back("inotify touch, process unknown", FormatAlertLine(inotify));
  // A Linux file name can hold any bytes but "/" and NUL, so a path need not be UTF-8. Here the
  // stray bytes are in the extension too.
  lines.emplace_back("not UTF-8",
                     FormatAlertLine(TouchedBy(FileOperation::kOpen, "/d/\xff\xfe name.t\xe4t")));
  const auto now = std::chrono::system_clock::now();
  lines.emplace_back("kernel queue overflow",
                     FormatLossLine(now, Loss::kKernelQueueOverflow, 0, "fanotify"));
  lines.emplace_back("alerts dropped", FormatLossLine(now, Loss::kAlertsDropped, 17, "output"));
  lines.emplace_back("resumed", FormatResumeLine("4242", {true, "", {4242}, "resumed pid 4242"}));
  lines.emplace_back("resumed incident",
                     FormatResumeLine("inc-00000000000000ab",
                                      {true, "inc-00000000000000ab", {40, 41}, "resumed shr\xff"}));
  lines.emplace_back("not resumed",
                     FormatResumeLine("4242", {false, "", {}, "pid 4242 had ended"}));
  return lines;
}

// Log readers split the file at line feeds, so each alert must end with one and hold no other. The
// name in each pair says which kind failed.
TEST(EcsCheck, EveryKindOfLineIsClean) {
  for (const auto& [what, line] : EveryKindOfLine()) {
    EXPECT_EQ(EcsViolationsOfLine(line), "") << what << ": " << line;
    rapidjson::Document document;
    ASSERT_EQ(ParseStrictly(line, document), "") << what;
    EXPECT_EQ(line.back(), '\n') << what;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << what;
  }
}

// The denial adds to the usual values rather than replacing them: "file" stays first in the
// category, and "denied" comes second in the type.
TEST(AlertFields, ABlockedOpenIsAnIntrusionDetectionDenied) {
  Alert denied = TouchedBy(FileOperation::kOpen, "/d/a.txt");
  denied.denied = true;
  const rapidjson::Document line = LineOf(denied);
  ASSERT_TRUE(line.IsObject());
  ASSERT_EQ(line["event"]["category"].Size(), 2u);
  EXPECT_STREQ(line["event"]["category"][0].GetString(), "file");
  EXPECT_STREQ(line["event"]["category"][1].GetString(), "intrusion_detection");
  ASSERT_EQ(line["event"]["type"].Size(), 2u);
  EXPECT_STREQ(line["event"]["type"][1].GetString(), "denied");
  EXPECT_STREQ(line["event"]["dataset"].GetString(), kDatasetAlert.data());
}

TEST(AlertFields, TheResumeLineCarriesTheCommonFieldsAndEscapes) {
  const std::string text = FormatResumeLine("4242", {true, "", {4242}, "resumed /opt/\xff"});
  rapidjson::Document line;
  ASSERT_EQ(ParseStrictly(text, line), "") << text;
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_STREQ(line["host"]["name"].GetString(), host);
  EXPECT_STREQ(line["ecs"]["version"].GetString(), kEcsVersion.data());
  EXPECT_TRUE(line["event"]["id"].IsString());
  EXPECT_STREQ(line["event"]["dataset"].GetString(), kDatasetResponse.data());
  EXPECT_EQ(line["process"]["pid"].GetInt(), 4242);
  // A byte that is not UTF-8 is carried as U+DC00 plus its value, so 0xff becomes U+DCFF. Parsed
  // back, that is the three bytes ED B3 BF, which keeps the original byte recoverable.
  EXPECT_NE(std::string(line["message"].GetString()).find("/opt/\xed\xb3\xbf"), std::string::npos)
      << "0xff as U+DCFF";
}

// Shows that the checker can fail, without which the clean results elsewhere would mean little.
// Each entry breaks one thing in a line that passed: a wrong type, a value outside the allowed
// set, or a count of 2 for three arguments.
TEST(EcsCheck, CatchesWhatBreaksTheSchema) {
  const rapidjson::Document good = LineOf(TouchedBy(FileOperation::kOpen, "/d/a.txt"));
  ASSERT_TRUE(good.IsObject());
  const struct {
    const char* pointer;
    const char* json;  // replaces the value there
  } kBreaks[] = {
      {"/process/pid", R"("4242")"},
      {"/event/severity", "73.5"},
      {"/event/type", R"("access")"},
      {"/event/type", R"(["opened"])"},
      {"/process/args", R"("shred -u")"},
      {"/user/id", "1000"},
      {"/@timestamp", R"("yesterday")"},
      {"/process/ppid", "1"},
      {"/file/extension", R"(".txt")"},
      {"/ecs/version", R"("1.0.0")"},
      {"/process/args_count", "2"},
      {"/host", R"({"id":"x"})"},
      {"/event/type", R"(["denied"])"},
      {"/event/category", R"(["intrusion_detection"])"},
      {"/event/category", R"(["malware","file"])"},
      {"/event/kind", R"("incident")"},
      {"/event/dataset", "null"},
      {"/event/outcome", R"("ok")"},
      {"/file/size", R"("12")"},
      {"/event/id", R"(["a"])"},
  };
  for (const auto& entry : kBreaks) {
    // A fresh copy for each entry, so that one break cannot hide that the next goes unnoticed.
    rapidjson::Document broken;
    broken.CopyFrom(good, broken.GetAllocator());
    rapidjson::Document value;
    value.Parse(entry.json);
    // A typing error in the table would leave no usable value, and the checker might object to
    // that instead of to the intended break.
    ASSERT_FALSE(value.HasParseError()) << entry.json;
    // Set makes a member that is not there yet, so an entry can add a field as well as replace
    // one.
    rapidjson::Pointer(entry.pointer).Set(broken, value, broken.GetAllocator());
    EXPECT_NE(EcsViolations(broken), "") << entry.pointer << " = " << entry.json;
  }
  // These must be present in a line; leaving out any one of them has to be reported.
  for (const char* field : {"ecs", "event/id", "event/dataset", "host", "@timestamp"}) {
    rapidjson::Document broken;
    broken.CopyFrom(good, broken.GetAllocator());
    rapidjson::Pointer((std::string("/") + field).c_str()).Erase(broken);
    EXPECT_NE(EcsViolations(broken), "") << "without " << field;
  }
  rapidjson::Document document;
  // Strict parsing refuses a second value after the first, bytes that are not UTF-8, and a top
  // level that is not an object.
  EXPECT_NE(ParseStrictly("{\"a\":1} {}", document), "");
  EXPECT_NE(ParseStrictly("{\"a\":\"\xff\"}", document), "");
  EXPECT_NE(ParseStrictly("[1]", document), "");
}

}  // namespace
}  // namespace Decoyd
