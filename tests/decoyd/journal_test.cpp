// Alerts as journal entries: the fields of an alert line as the journal
// takes them, the priority prefix of diagnostics when standard error is
// the journal, and decoyd --journal sending a real entry to a journal
// socket of the test's own (root only, in a mount namespace of its own).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <rapidjson/pointer.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>

#include "hosts/decoyd/alerts/alert.h"
#include "hosts/decoyd/alerts/journal_sink.h"
#include "tests/decoyd/decoyd_process.h"
#include "tests/decoyd/ecs_check.h"

namespace Decoyd {
namespace {

using namespace std::chrono_literals;
using DecoydTest::DecoydBinary;

// Lines made by FormatAlertLine and FormatActionLine go through JournalFieldsOf, and Split turns
// the NAME=value strings into a multimap that ValuesOf queries. ParseNativeEntry builds the same
// shape from a received datagram, so both paths are checked alike. The fixture's tests wait for
// the daemon to be ready before they bind a journal socket, because the bind goes through that
// process's root in /proc. They then touch a decoy and look for the alert on the socket or on
// standard output.
std::multimap<std::string, std::string> Split(const std::vector<std::string>& fields) {
  std::multimap<std::string, std::string> named;
  for (const std::string& field : fields) {
    // Only the first '=' separates, so "A=b=c" gives the name A and the value b=c. A field without
    // one fails the check but does not end the loop: npos + 1 wraps to 0, and the whole field is
    // stored as both name and value.
    const size_t equals = field.find('=');
    EXPECT_NE(equals, std::string::npos) << field;
    named.emplace(field.substr(0, equals), field.substr(equals + 1));
  }
  return named;
}

// An absent name gives an empty vector, and repeated names give their values in the order they
// were added. Comparing the whole vector therefore checks how often a field occurs as well as what
// it holds.
std::vector<std::string> ValuesOf(const std::multimap<std::string, std::string>& fields,
                                  const std::string& name) {
  std::vector<std::string> values;
  const auto [first, last] = fields.equal_range(name);
  for (auto at = first; at != last; ++at) values.push_back(at->second);
  return values;
}

// The sample holds text that is awkward to format: a path with a space and an argument with a line
// break. The time is taken anew on each call, so a test that compares against a line must keep the
// one it formatted.
Alert DeniedOpen() {
  Alert alert;
  alert.event.operation = FileOperation::kOpen;
  alert.event.path = "/home/alice/Documents/Tax return.pdf";
  alert.event.pid = 321;
  alert.event.executable = "/usr/bin/python3.11";
  alert.event.process.known = true;
  alert.event.process.userId = 1000;
  alert.event.process.parentPid = 1;
  alert.event.process.args = {"python3", "encrypt.py", "line\nbreak"};
  alert.userName = "alice";
  alert.kind = 405;
  alert.denied = true;
  alert.source = "fanotify";
  alert.time = std::chrono::system_clock::now();
  return alert;
}

TEST(JournalFields, MessageIsTheLineWithListsWholeAndAFewFieldsToFilterBy) {
  const std::string line = FormatAlertLine(DeniedOpen());
  const std::multimap<std::string, std::string> fields = Split(JournalFieldsOf(line));
  ASSERT_EQ(ValuesOf(fields, "MESSAGE").size(), 1u);
  const std::string message = ValuesOf(fields, "MESSAGE")[0];
  // MESSAGE drops only the newline that ends the line; every other byte must match.
  EXPECT_EQ(message + "\n", line);
  rapidjson::Document document;
  ASSERT_EQ(DecoydTest::ParseStrictly(message, document), "") << message;
  EXPECT_EQ(DecoydTest::EcsViolations(document), "");
  ASSERT_EQ(document["event"]["type"].Size(), 2u) << "the list is kept whole";
  ASSERT_EQ(document["process"]["args"].Size(), 3u);
  // The break is escaped inside the line, which keeps the line in one piece, and parsing turns it
  // back into a real newline.
  EXPECT_STREQ(document["process"]["args"][2].GetString(), "line\nbreak");

  // Expected values by field name. An empty list means that the field must be absent. The event id
  // is read back from the parsed line because the sample does not set one.
  const struct {
    const char* name;
    std::vector<std::string> values;
  } kFields[] = {
      {"PRIORITY", {"4"}},
      {"SYSLOG_IDENTIFIER", {"decoyd"}},
      {"DECOY_KIND", {"alert"}},
      {"DECOY_ACTION", {"open"}},
      {"DECOY_EVENT_ID", {document["event"]["id"].GetString()}},
      {"DECOY_PATH", {"/home/alice/Documents/Tax return.pdf"}},
      {"DECOY_PID", {"321"}},
      {"DECOY_USER_ID", {"1000"}},
      {"DECOY_INCIDENT_ID", {}},  // this line has none
  };
  size_t named = 1;  // MESSAGE
  for (const auto& entry : kFields) {
    EXPECT_EQ(ValuesOf(fields, entry.name), entry.values) << entry.name;
    named += entry.values.size();
  }
  // Eight of the table's fields have one value and DECOY_INCIDENT_ID has none, so with MESSAGE the
  // total is 9. A field added to the entry but not to the table fails here.
  EXPECT_EQ(fields.size(), named) << "no other fields";
}

TEST(JournalFields, IncidentIdAndTheNoticePriorityOfOtherLines) {
  rapidjson::Document document;
  std::string line = FormatAlertLine(DeniedOpen());
  document.Parse(line.c_str());
  // Setting through a pointer creates the missing parents, so the id can be added to a line that
  // has no incident.
  rapidjson::Pointer("/decoy/incident/id").Set(document, "inc-7");
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  document.Accept(writer);
  // The writer ends without a newline, so one is put back to give the form that the formatter
  // produces.
  std::multimap<std::string, std::string> fields =
      Split(JournalFieldsOf(std::string(buffer.GetString()) + "\n"));
  EXPECT_EQ(ValuesOf(fields, "DECOY_INCIDENT_ID"), (std::vector<std::string>{"inc-7"}));

  fields = Split(JournalFieldsOf(FormatActionLine({.time = std::chrono::system_clock::now(),
                                                   .message = "resumed",
                                                   .category = "process",
                                                   .type = "change",
                                                   .action = "resume",
                                                   .success = true,
                                                   .pid = 9,
                                                   .executable = ""})));
  // An action line goes out at priority 5 and as kind "event", where a denied open goes out at 4
  // and as "alert".
  EXPECT_EQ(ValuesOf(fields, "PRIORITY"), (std::vector<std::string>{"5"}));
  EXPECT_EQ(ValuesOf(fields, "DECOY_KIND"), (std::vector<std::string>{"event"}));
  EXPECT_EQ(ValuesOf(fields, "DECOY_PID"), (std::vector<std::string>{"9"}));
}

TEST(JournalFields, BytesThatAreNotUtf8StayAsTheLineEscapesThem) {
  Alert alert = DeniedOpen();
  // A hex escape in a literal runs on as long as hex digits follow. The space and the dot end
  // these two, leaving the single bytes 0xe9 and 0xff.
  alert.event.path = "/home/alice/caf\xe9 \xff.txt";
  const std::string line = FormatAlertLine(alert);
  const std::multimap<std::string, std::string> fields = Split(JournalFieldsOf(line));
  EXPECT_EQ(ValuesOf(fields, "DECOY_PATH"),
            (std::vector<std::string>{"/home/alice/caf\\udce9 \\udcff.txt"}));
  for (const auto& [name, value] : fields) {
    rapidjson::Document probe;
    // Valid UTF-8 throughout: a strict parse of the value as a JSON string
    // body (escaped for JSON) accepts it.
    rapidjson::StringBuffer buffer;
    // The writer escapes quotes, backslashes and control characters but does not validate other
    // bytes. A bad byte would pass through it and be left for the strict parse to reject.
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
    EXPECT_EQ(DecoydTest::ParseStrictly("{\"v\":" + std::string(buffer.GetString()) + "}", probe),
              "")
        << name << " is not valid UTF-8";
  }
}

// The last case is valid JSON, so parsing alone is not enough: the top level must be an object.
TEST(JournalFields, ALineThatIsNoObjectGivesNone) {
  EXPECT_TRUE(JournalFieldsOf("").empty());
  EXPECT_TRUE(JournalFieldsOf("not json").empty());
  EXPECT_TRUE(JournalFieldsOf("[1,2]").empty());
}

// Runs decoyd with `arguments` and `environment`, its standard error going
// to a file; answers what it wrote there.
std::string StandardErrorOf(const std::vector<std::string>& arguments, bool errorIsJournal) {
  // mkstemp writes the real name over the X's, so this must be a writable array, and the same
  // array names the file for reading and unlinking later.
  char path[] = "/tmp/decoyd-journal-XXXXXX";
  const int file = mkstemp(path);
  EXPECT_GE(file, 0);
  struct stat status {};
  fstat(file, &status);
  // JOURNAL_STREAM identifies a stream as device:inode. Built from this file, it matches what the
  // child finds on descriptor 2 after dup2, so a plain file passes for the journal.
  const std::string stream = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  const char* binary = DecoydBinary();
  const pid_t child = fork();
  if (child == 0) {
    dup2(file, 2);
    if (errorIsJournal) {
      setenv("JOURNAL_STREAM", stream.c_str(), 1);
    } else {
      // The test runner may itself have been started with this variable set, and the child would
      // inherit it.
      unsetenv("JOURNAL_STREAM");
    }
    std::vector<char*> argv{const_cast<char*>(binary)};
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from the
    // test process. The status is not looked at, so a failed start shows up as missing text.
    _exit(127);
  }
  // The file is read only after the child has ended, so the text is complete.
  waitpid(child, nullptr, 0);
  close(file);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path);
  return text.str();
}

TEST(JournalPriorities, DiagnosticsCarryTheirPriorityOnlyWhenStandardErrorIsTheJournal) {
  // rfind from position 0 can match only at the very start, so this tests for a prefix: nothing
  // may come before "<3>", and in the second case nothing before "decoyd".
  EXPECT_EQ(StandardErrorOf({"--no-such-flag"}, true).rfind("<3>decoyd: unknown flag", 0), 0u);
  EXPECT_EQ(StandardErrorOf({"--no-such-flag"}, false).rfind("decoyd: unknown flag", 0), 0u);
}

// The fields of one datagram of the journal's native protocol: "NAME=value\n",
// or "NAME\n", a 64-bit little-endian length, the value and "\n".
std::multimap<std::string, std::string> ParseNativeEntry(const std::string& datagram) {
  std::multimap<std::string, std::string> fields;
  for (size_t at = 0; at < datagram.size();) {
    const size_t newline = datagram.find('\n', at);
    if (newline == std::string::npos) break;
    const size_t equals = datagram.find('=', at);
    // The '=' counts only if it comes before the newline. A later one belongs to the value or to a
    // following field, and the name then stands alone on its line with a length after it.
    if (equals != std::string::npos && equals < newline) {
      fields.emplace(datagram.substr(at, equals - at),
                     datagram.substr(equals + 1, newline - equals - 1));
      at = newline + 1;
      continue;
    }
    uint64_t length = 0;
    // An entry cut short ends the parse, and the fields read so far are kept.
    if (newline + 1 + sizeof length > datagram.size()) break;
    // Copied because the eight bytes can start at any alignment in the datagram.
    std::memcpy(&length, datagram.data() + newline + 1, sizeof length);
    const size_t value = newline + 1 + sizeof length;
    if (value + length + 1 > datagram.size()) break;
    fields.emplace(datagram.substr(at, newline - at), datagram.substr(value, length));
    // For "MESSAGE\n", a length of 3 and "a\nb\n", the newline is at 7, the value starts at 16 and
    // the next field at 20. The length, not a newline, ends the value, so it may hold line breaks.
    at = value + length + 1;
  }
  return fields;
}

// decoyd run --journal on the sandbox in a mount namespace of its own
// whose /run/systemd is empty, after `prepare` (shell commands run there
// first); its journal socket is then whatever the test binds there.
class JournalSinkTest : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (geteuid() != 0) GTEST_SKIP() << "a journal of the test's own needs a mount namespace";
    if (std::system("command -v unshare >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "unshare is not installed";
    }
  }
  std::unique_ptr<DecoydTest::Daemon> StartIn(const std::string& prepare,
                                              const std::vector<std::string>& flags = {}) {
    std::vector<std::string> arguments = sandbox.RunArguments("inotify", sandbox.WriteRules());
    arguments.push_back("--journal");
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    // The shell takes the first word after the script as $0 and the rest as $@, so the command
    // needs no quoting of its own. Private propagation keeps the tmpfs out of the host's
    // /run/systemd. Since unshare and the shell each exec the next program, the process id stays
    // the same and Pid() ends up naming decoyd itself.
    return std::make_unique<DecoydTest::Daemon>(
        std::vector<std::string>{
            "unshare", "--mount", "--propagation", "private", "sh", "-c",
            "mount -t tmpfs decoyd-test /run/systemd" + prepare + " && exec \"$0\" \"$@\""},
        arguments);
  }
  // A journal socket bound where `daemon` looks for one; -1 when it
  // cannot be bound.
  static int JournalOf(const DecoydTest::Daemon& daemon) {
    const int journal = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // /proc/PID/root shows the file system as that process sees it, mounts included. Binding
    // through it puts the socket on the daemon's private tmpfs although the test stays outside.
    // The journal directory must already exist there, which is why callers pass a mkdir to
    // StartIn.
    const std::string path =
        "/proc/" + std::to_string(daemon.Pid()) + "/root/run/systemd/journal/socket";
    // The comparison is >= because sun_path must also have room for the closing null, which the
    // copy below includes.
    if (journal < 0 || path.size() >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (bind(journal, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      close(journal);
      return -1;
    }
    return journal;
  }
  // Owned by the fixture, so it outlives the daemon that each test body holds as a local.
  DecoydTest::Sandbox sandbox;
};

TEST_F(JournalSinkTest, RunWithJournalSendsEachAlertAsAnEntryAtWarning) {
  const std::unique_ptr<DecoydTest::Daemon> started = StartIn(" && mkdir /run/systemd/journal");
  DecoydTest::Daemon& daemon = *started;
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  // The socket appears only once decoyd is ready, so the entry must reach a journal that was not
  // there at the start.
  const int journal = JournalOf(daemon);
  ASSERT_GE(journal, 0) << std::strerror(errno);

  const std::string decoy = sandbox.DecoysInDocuments().front();
  std::ofstream(decoy, std::ios::app) << "touched";
  pollfd polled{journal, POLLIN, 0};
  // Waiting here with a limit keeps the blocking recv below from hanging the test when no entry is
  // sent.
  ASSERT_EQ(poll(&polled, 1, 2000), 1) << "no journal entry came";
  std::string datagram(256 * 1024, '\0');
  const ssize_t length = recv(journal, datagram.data(), datagram.size(), 0);
  ASSERT_GT(length, 0);
  datagram.resize(static_cast<size_t>(length));

  const std::multimap<std::string, std::string> fields = ParseNativeEntry(datagram);
  EXPECT_EQ(ValuesOf(fields, "PRIORITY"), (std::vector<std::string>{"4"}));
  EXPECT_EQ(ValuesOf(fields, "SYSLOG_IDENTIFIER"), (std::vector<std::string>{"decoyd"}));
  EXPECT_EQ(ValuesOf(fields, "DECOY_PATH"), (std::vector<std::string>{decoy}));
  EXPECT_EQ(ValuesOf(fields, "DECOY_KIND"), (std::vector<std::string>{"alert"}));
  ASSERT_EQ(ValuesOf(fields, "MESSAGE").size(), 1u);
  rapidjson::Document message;
  ASSERT_EQ(DecoydTest::ParseStrictly(ValuesOf(fields, "MESSAGE")[0], message), "");
  EXPECT_EQ(DecoydTest::EcsViolations(message), "") << ValuesOf(fields, "MESSAGE")[0];
  EXPECT_EQ(DecoydTest::Text(message, "file.path"), decoy);
  EXPECT_EQ(DecoydTest::Text(message, "decoy.source"), "inotify");
  // With the journal chosen (and taking them), standard output holds no
  // alert lines.
  EXPECT_FALSE(daemon.NextAlert(300ms).has_value());
  EXPECT_EQ(daemon.Terminate(), 0) << daemon.StandardError();
  close(journal);
}

TEST_F(JournalSinkTest, AnAlertTheJournalRefusesIsPrintedAfterAll) {
  // No journal socket at all in decoyd's view.
  const std::unique_ptr<DecoydTest::Daemon> started = StartIn("");
  DecoydTest::Daemon& daemon = *started;
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  const std::string decoy = sandbox.DecoysInDocuments().front();
  std::ofstream(decoy, std::ios::app) << "touched";
  // The alert must still arrive on standard output although --journal was given.
  const auto alert = daemon.NextAlert(2s);
  ASSERT_TRUE(alert.has_value()) << daemon.StandardError();
  EXPECT_EQ(DecoydTest::Text(*alert, "file.path"), decoy);
  EXPECT_TRUE(daemon.AwaitMessage("cannot send alerts to the journal", 1s))
      << daemon.StandardError();
  EXPECT_EQ(daemon.Terminate(), 0) << daemon.StandardError();
  // Said once, not for every line.
  const std::string& said = daemon.StandardError();
  // The first and last match are the same only if the text occurs once. That it occurs at all was
  // established by AwaitMessage above.
  EXPECT_EQ(said.find("cannot send alerts to the journal"),
            said.rfind("cannot send alerts to the journal"))
      << said;
}

// A journal that stops taking entries holds up nothing: the alerts it
// cannot take are printed on standard output instead (said once), and
// SIGTERM ends decoyd at once.
TEST_F(JournalSinkTest, AStalledJournalHoldsUpNothing) {
  const std::unique_ptr<DecoydTest::Daemon> started =
      StartIn(" && mkdir /run/systemd/journal", {"--window", "0"});
  DecoydTest::Daemon& daemon = *started;
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  // Bound and never read: the kernel queues a few entries, then no more.
  const int journal = JournalOf(daemon);
  ASSERT_GE(journal, 0) << std::strerror(errno);
  const std::string decoy = sandbox.DecoysInDocuments().front();
  // Each pass opens, appends to and closes the decoy anew, so events go on after the socket's
  // queue is full.
  for (int i = 0; i < 200; ++i) std::ofstream(decoy, std::ios::app) << "x";
  // Alerts that the journal takes are not printed, so one on standard output means that a send was
  // refused.
  EXPECT_TRUE(daemon.NextAlert(5s).has_value()) << daemon.StandardError();
  EXPECT_TRUE(daemon.AwaitMessage("cannot send alerts to the journal", 2s))
      << daemon.StandardError();
  ASSERT_EQ(kill(daemon.Pid(), SIGTERM), 0);
  EXPECT_EQ(daemon.AwaitExit(2s), 0) << "SIGTERM is honoured while the journal is stalled";
  // Kept open until decoyd has exited. Closing it earlier would turn the stalled journal into one
  // that is gone, which is a different failure.
  close(journal);
}

}  // namespace
}  // namespace Decoyd
