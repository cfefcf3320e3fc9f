// Debian's rsyslog and syslog-ng, run privately from the root that
// scripts/fetch-shippers.sh unpacks, on exactly the configurations of
// examples/ (their paths moved into the test's own folder): every alert
// decoyd writes reaches the shipper's output once, whole and parsed, through
// a burst with one long alert, the alert file renamed while alerts keep
// coming, and the shipper restarted. From the alert file (imfile,
// file()) and from a journal of the test's own (imjournal, system()), which
// needs root for its mount namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "tests/decoyd/support/decoyd_process.h"

namespace DecoydTest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// One open and read of `path` by this process.
void Touch(const std::string& path) {
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return;
  char byte;
  [[maybe_unused]] const ssize_t ignored = read(file, &byte, 1);
  close(file);
}

// `argv` started with its output and errors appended to `log` and
// LD_LIBRARY_PATH set to `libraries` (unless empty).
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log,
            const std::string& libraries) {
  const pid_t child = fork();
  if (child != 0) return child;
  const int in = open("/dev/null", O_RDONLY);
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (in < 0 || out < 0) _exit(126);
  dup2(in, 0);
  dup2(out, 1);
  dup2(out, 2);
  if (!libraries.empty()) setenv("LD_LIBRARY_PATH", libraries.c_str(), 1);
  std::vector<char*> pointers;
  for (const std::string& word : argv) pointers.push_back(const_cast<char*>(word.c_str()));
  pointers.push_back(nullptr);
  execv(pointers[0], pointers.data());
  _exit(127);
}

// Ends `child` with SIGTERM (SIGKILL after 10 s); true when SIGTERM did.
bool Stop(pid_t& child) {
  if (child <= 0) return true;
  kill(child, SIGTERM);
  int status = 0;
  for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
    if (waitpid(child, &status, WNOHANG) == child) {
      child = -1;
      return true;
    }
    std::this_thread::sleep_for(20ms);
  }
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  child = -1;
  return false;
}

// `text` with every `from` replaced by `to`; fails the test when `from` is
// not there, so that an example whose paths change is noticed.
std::string Substitute(std::string text, const std::string& from, const std::string& to) {
  size_t count = 0;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
    ++count;
  }
  EXPECT_GT(count, 0u) << "the example names no " << from;
  return text;
}

enum class Kind { kRsyslog, kSyslogNg };
enum class Input { kAlertFile, kJournal };

struct Case {
  Kind kind;
  Input input;
};

std::string NameOf(const testing::TestParamInfo<Case>& info) {
  return std::string(info.param.kind == Kind::kRsyslog ? "Rsyslog" : "SyslogNg") +
         (info.param.input == Input::kAlertFile ? "FromTheAlertFile" : "FromTheJournal");
}

// The folder scripts/fetch-shippers.sh unpacked the packages into, the
// library folder its multiarch name gives, and syslog-ng's module folder.
struct ShipperRoot {
  std::string root;
  std::string libraries;     // usr/lib/<multiarch>
  std::string syslogNgLibs;  // usr/lib/syslog-ng
  std::string syslogNgModules;
  std::string syslogNgVersion;
};

std::optional<ShipperRoot> FindShipperRoot(std::string& why) {
  const std::string folder = DECOYD_TEST_SHIPPERS;
  if (!fs::exists(folder + "/ready")) {
    const std::string failed = ReadText(folder + "/failed");
    why = failed.empty() ? "rsyslog and syslog-ng are not unpacked in " + folder +
                               " (scripts/fetch-shippers.sh, which bootstrap runs, does it)"
                         : "rsyslog and syslog-ng could not be fetched: " + failed;
    return std::nullopt;
  }
  ShipperRoot found;
  found.root = folder + "/root";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(found.root + "/usr/lib", error)) {
    if (fs::exists(entry.path() / "rsyslog" / "imfile.so")) found.libraries = entry.path();
  }
  found.syslogNgLibs = found.root + "/usr/lib/syslog-ng";
  for (const auto& entry : fs::directory_iterator(found.syslogNgLibs, error)) {
    if (fs::exists(entry.path() / "libaffile.so")) {
      found.syslogNgModules = entry.path();
      found.syslogNgVersion = entry.path().filename();
    }
  }
  if (found.libraries.empty() || found.syslogNgModules.empty()) {
    why = "no rsyslog or syslog-ng modules in " + found.root;
    return std::nullopt;
  }
  return found;
}

// One shipper run privately in `folder` on the example for its kind and
// input, with decoyd's alert file at `alertFile` and its output at Output().
class Shipper {
 public:
  Shipper(const ShipperRoot& shipperRoot, Case what, const std::string& folderPath,
          const std::string& alertFile)
      : root(shipperRoot), kind(what.kind), folder(folderPath) {
    fs::create_directories(folder + "/work");
    const std::string example = std::string(DECOYD_TEST_EXAMPLES) + "/" +
                                (kind == Kind::kRsyslog ? "rsyslog-decoyd" : "syslog-ng-decoyd") +
                                (what.input == Input::kJournal ? "-journal" : "") + ".conf";
    std::string text = Substitute(ReadText(example), "/var/log/siem/decoyd.json", Output());
    if (what.input == Input::kAlertFile) {
      text = Substitute(text, "/var/log/decoyd/alerts.json", alertFile);
    }
    WriteText(folder + "/decoyd.conf", text);
    // The main configuration stands in for Debian's own, with nothing of
    // the system's: rsyslog's work folder (its state files), syslog-ng's
    // version and, for the journal, the source Debian's configuration
    // defines.
    if (kind == Kind::kRsyslog) {
      WriteText(folder + "/main.conf", "global(workDirectory=\"" + folder + "/work\")\n" +
                                           "include(file=\"" + folder + "/decoyd.conf\")\n");
    } else {
      WriteText(
          folder + "/main.conf",
          "@version: " + root.syslogNgVersion + "\n" +
              (what.input == Input::kJournal ? "source s_src { system(); internal(); };\n" : "") +
              "@include \"" + folder + "/decoyd.conf\"\n");
    }
  }
  ~Shipper() { Stop(child); }
  Shipper(const Shipper&) = delete;
  Shipper& operator=(const Shipper&) = delete;

  std::string Output() const { return folder + "/siem.json"; }
  std::string Log() const { return ReadText(folder + "/shipper.log"); }

  void Start() {
    const std::string main = folder + "/main.conf";
    if (kind == Kind::kRsyslog) {
      child = Spawn({root.root + "/usr/sbin/rsyslogd", "-n", "-f", main, "-i", folder + "/pid",
                     "-M", root.libraries + "/rsyslog"},
                    folder + "/shipper.log", root.libraries);
    } else {
      child = Spawn({root.root + "/usr/sbin/syslog-ng", "-F", "-f", main,
                     "--module-path=" + root.syslogNgModules, "-p", folder + "/pid", "-R",
                     folder + "/persist", "-c", folder + "/ctl", "--no-caps"},
                    folder + "/shipper.log", root.libraries + ":" + root.syslogNgLibs);
    }
  }
  // Stops it with SIGTERM; false when it had to be killed or had ended.
  bool StopNow() {
    int status = 0;
    if (child <= 0 || waitpid(child, &status, WNOHANG) == child) return false;
    return Stop(child);
  }

 private:
  const ShipperRoot& root;
  Kind kind;
  std::string folder;
  pid_t child = -1;
};

// A journal of the test's own: this process moves into a mount namespace of
// its own, where tmpfs folders cover the journal's sockets and files, and
// runs systemd-journald there, so that decoyd --journal sends to it and the
// shippers read it. The namespace is left behind with the object.
class PrivateJournal {
 public:
  bool Start(std::string& why) {
    if (geteuid() != 0) {
      why = "imjournal and system() were not tried: a journal of the test's own needs root";
      return false;
    }
    for (const char* path :
         {"/lib/systemd/systemd-journald", "/usr/lib/systemd/systemd-journald"}) {
      if (access(path, X_OK) == 0) journald = path;
    }
    if (journald.empty()) {
      why = "imjournal and system() were not tried: systemd-journald is not installed";
      return false;
    }
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why = std::string("imjournal and system() were not tried: no mount namespace: ") +
            strerror(errno);
      return false;
    }
    for (const char* folder : {"/run/systemd", "/run/log", "/var/log/journal"}) {
      mkdir(folder, 0755);
      if (mount("decoyd-test", folder, "tmpfs", 0, "mode=0755") != 0) {
        why = std::string("imjournal and system() were not tried: cannot mount over ") + folder;
        return false;
      }
      mounted.push_back(folder);
    }
    // The journal's sockets, and the folder by which syslog-ng's system()
    // knows that it runs under systemd and so reads the journal.
    mkdir("/run/systemd/journal", 0755);
    mkdir("/run/systemd/system", 0755);
    log = (logFolder.Path() / "journald.log").string();
    child = Spawn({journald}, log, "");
    for (const auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
      if (access("/run/systemd/journal/socket", F_OK) == 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    why = "systemd-journald did not start: " + ReadText(log);
    return false;
  }
  ~PrivateJournal() {
    Stop(child);
    for (auto at = mounted.rbegin(); at != mounted.rend(); ++at) umount2(at->c_str(), MNT_DETACH);
  }

 private:
  TestSupport::TempFolder logFolder{"decoyd-journald"};
  std::string journald;
  std::string log;
  std::vector<std::string> mounted;
  pid_t child = -1;
};

// A touch of `decoy` by a shell whose arguments hold `bytes` control
// characters, which the alert line escapes six bytes each: an alert line
// far longer than rsyslog's default message size.
void TouchWithLongArguments(const std::string& decoy, size_t bytes) {
  const std::string filler(bytes, '\x01');
  const pid_t child = fork();
  if (child == 0) {
    execl("/bin/sh", "sh", "-c", ": <\"$0\"; sleep 0.3", decoy.c_str(), filler.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
}

// The private journal's decoyd entries as journalctl prints them, by way of
// the file `scratch`.
std::string JournalText(const std::string& scratch) {
  const std::string command =
      "journalctl -q -D /run/log/journal -o cat SYSLOG_IDENTIFIER=decoyd >" + scratch + " 2>&1";
  if (std::system(command.c_str()) != 0) return "";
  return ReadText(scratch);
}

class ShipperTest : public testing::TestWithParam<Case> {};

TEST_P(ShipperTest, EveryAlertArrivesOnceWholeAndParsedThroughRotationAndRestart) {
  const Case what = GetParam();
  std::string why;
  const std::optional<ShipperRoot> root = FindShipperRoot(why);
  if (!root) GTEST_SKIP() << why;
  PrivateJournal journal;
  if (what.input == Input::kJournal && !journal.Start(why)) GTEST_SKIP() << why;

  Sandbox sandbox;
  const std::string alertFile = sandbox.Root() + "/log/alerts.json";
  fs::create_directories(sandbox.Root() + "/log");
  // fanotify gives the alerts the process's arguments, which make the long
  // line; inotify knows no process.
  const bool fanotify = FanotifyAvailable();
  std::vector<std::string> arguments =
      sandbox.RunArguments(fanotify ? "fanotify" : "inotify", sandbox.WriteRules());
  for (const char* flag : {"--window", "0", "--alert-cap", "0", "--alert-file"}) {
    arguments.push_back(flag);
  }
  arguments.push_back(alertFile);
  if (what.input == Input::kJournal) arguments.push_back("--journal");
  Daemon daemon(arguments);
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  const std::vector<std::string> decoys = sandbox.DecoysInDocuments();
  ASSERT_FALSE(decoys.empty());

  Shipper shipper(*root, what, sandbox.Root() + "/shipper", alertFile);
  shipper.Start();
  const auto burst = [&](int touches) {
    for (int i = 0; i < touches; ++i) Touch(decoys[static_cast<size_t>(i) % decoys.size()]);
  };
  burst(100);
  if (fanotify) TouchWithLongArguments(decoys[0], 4000);
  // The alert file renamed away while touches go on, as logrotate does.
  std::atomic<bool> touching{true};
  std::thread toucher([&] {
    for (size_t i = 0; touching; ++i) {
      Touch(decoys[i % decoys.size()]);
      if (i >= 200) break;
      std::this_thread::sleep_for(1ms);
    }
  });
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(rename(alertFile.c_str(), (alertFile + ".1").c_str()), 0);
  toucher.join();
  burst(50);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(shipper.StopNow()) << "the shipper ended on SIGTERM\n" << shipper.Log();
  burst(50);  // while the shipper is down
  shipper.Start();
  burst(100);

  // What decoyd wrote: on standard output, or with --journal in the alert
  // file (the rotated one, then the new one); of those the journal
  // configurations take the alerts.
  std::vector<std::string> written;
  if (what.input == Input::kAlertFile) {
    for (std::string line = daemon.NextRawLine(3s); !line.empty(); line = daemon.NextRawLine(1s)) {
      written.push_back(line);
    }
  } else {
    // An alert the journal could not take at once went to standard output
    // instead, and so is not the journal's to deliver; read until decoyd
    // prints nothing more for a second, since it holds back what the pipe
    // does not take.
    std::set<std::string> printed;
    for (std::string more = daemon.TakeLines(3s); !more.empty(); more = daemon.TakeLines(1s)) {
      for (const std::string& line : LinesOf(more)) {
        rapidjson::Document document;
        document.Parse(line.c_str());
        printed.insert(Text(document, "event.id"));
      }
    }
    for (const std::string& line : LinesOf(ReadText(alertFile + ".1") + ReadText(alertFile))) {
      rapidjson::Document document;
      document.Parse(line.c_str());
      if (!document.HasParseError() && Text(document, "event.kind") == "alert" &&
          printed.count(Text(document, "event.id")) == 0) {
        written.push_back(line);
      }
    }
    std::cout << printed.size() << " alerts the journal did not take were printed instead\n";
  }
  ASSERT_GE(written.size(), 400u) << "every touch gave an alert";
  std::map<std::string, std::string> expected;  // event.id -> line
  size_t longest = 0;
  for (const std::string& line : written) {
    rapidjson::Document document;
    document.Parse(line.c_str());
    ASSERT_FALSE(document.HasParseError()) << line;
    expected[Text(document, "event.id")] = line;
    longest = std::max(longest, line.size());
  }
  ASSERT_EQ(expected.size(), written.size()) << "event.id is unique";
  if (fanotify) {
    EXPECT_GT(longest, 16384u) << "the burst holds one long alert";
  }

  // The shipper catches up, then stops, flushing what it holds.
  const auto shipped = [&] { return LinesOf(ReadText(shipper.Output())); };
  for (const auto deadline = Clock::now() + 30s;
       shipped().size() < expected.size() && Clock::now() < deadline;) {
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(shipper.StopNow()) << shipper.Log();

  // Each output line: event.id and event.action as the shipper parsed them,
  // then the alert line as decoyd wrote it.
  std::map<std::string, int> seen;
  for (const std::string& line : shipped()) {
    const size_t first = line.find(' ');
    const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    ASSERT_NE(second, std::string::npos) << line.substr(0, 200);
    const std::string id = line.substr(0, first);
    const std::string action = line.substr(first + 1, second - first - 1);
    const std::string alert = line.substr(second + 1);
    ++seen[id];
    const auto found = expected.find(id);
    ASSERT_NE(found, expected.end()) << "an id decoyd never wrote: " << line.substr(0, 200);
    EXPECT_EQ(alert, found->second) << "the line arrives whole (" << alert.size() << " of "
                                    << found->second.size() << " bytes)";
    rapidjson::Document document;
    document.Parse(found->second.c_str());
    EXPECT_EQ(action, Text(document, "event.action")) << "event.action parsed as its own value";
  }
  // The alerts that did not arrive, by their place in what decoyd wrote.
  // With the journal, whether the journal holds those the shipper missed.
  const std::string journalText =
      what.input == Input::kJournal ? JournalText(sandbox.Root() + "/journal.txt") : "";
  std::string missing;
  size_t missingCount = 0;
  size_t missingInJournal = 0;
  for (size_t at = 0; at < written.size(); ++at) {
    rapidjson::Document document;
    document.Parse(written[at].c_str());
    const std::string id = Text(document, "event.id");
    if (seen.count(id) == 0) {
      if (++missingCount <= 100) missing += " " + std::to_string(at);
      if (journalText.find("\"" + id + "\"") != std::string::npos) ++missingInJournal;
    }
    EXPECT_LE(seen[id], 1) << id << " arrived " << seen[id] << " times";
  }
  EXPECT_EQ(missingCount, 0u) << "of " << written.size() << " alerts (longest " << longest
                              << " bytes), these among others:" << missing << "; "
                              << missingInJournal << " of them are in the journal\n"
                              << shipper.Log();
}

INSTANTIATE_TEST_SUITE_P(Shippers, ShipperTest,
                         testing::Values(Case{Kind::kRsyslog, Input::kAlertFile},
                                         Case{Kind::kSyslogNg, Input::kAlertFile},
                                         Case{Kind::kRsyslog, Input::kJournal},
                                         Case{Kind::kSyslogNg, Input::kJournal}),
                         NameOf);

}  // namespace
}  // namespace DecoydTest
