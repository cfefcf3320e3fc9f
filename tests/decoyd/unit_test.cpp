// decoyd's parts on their own: the command line, the alert throttle, the
// event records handed to the module, the alert line, the table of watched
// decoys and the instance lock.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "hosts/decoyd/alerts/alert.h"
#include "hosts/decoyd/alerts/alert_throttle.h"
#include "hosts/decoyd/base/printable_text.h"
#include "hosts/decoyd/cli/instance_lock.h"
#include "hosts/decoyd/cli/options.h"
#include "hosts/decoyd/events/decoy_table.h"
#include "hosts/decoyd/events/file_event.h"
#include "hosts/decoyd/hosting/event_record.h"
#include "tests/support/temp_folder.h"

namespace Decoyd {
namespace {

using namespace std::chrono_literals;

// Feeds decoyd's parts hand-made inputs and checks what comes back. Times reach the throttle as
// time points counted from a zero start, so ten-second windows are tested without waiting. Alert
// lines are parsed back as JSON and compared field by field, while event records are read at the
// byte offsets the module's EventLayout names. The decoy table and the instance lock work on a
// real temporary folder. Tests share builders but no state, so each can run alone; the
// command-line builder reports success and the error text through its reference arguments and
// returns the options even after a refusal.
Options Parse(std::vector<const char*> arguments, bool& ok, std::string& error) {
  Options options;
  ok = ParseOptions(static_cast<int>(arguments.size()), arguments.data(), options, error);
  return options;
}

TEST(Options, DefaultsWithoutArguments) {
  bool ok = false;
  std::string error;
  // The list holds no program name. Here it is empty, so ParseOptions gets a count of 0 and a
  // pointer that may be null, and must not read the array before looking at the count.
  const Options options = Parse({}, ok, error);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(options.command, Command::kRun);
  EXPECT_EQ(options.plantingMode, 1);
  EXPECT_EQ(options.windowMilliseconds, 10000u);
  EXPECT_EQ(options.source, SourceChoice::kAuto);
  EXPECT_EQ(options.logLevel, 3u);
  EXPECT_FALSE(options.block);
  EXPECT_FALSE(options.keep);
}

TEST(Options, FlagsAndValues) {
  bool ok = false;
  std::string error;
  // A value may follow its flag as the next argument or be joined to it with "=", and both forms
  // are mixed here on purpose. The repeated --ignore-exe collects its values in the order given
  // instead of keeping the last.
  const Options options = Parse({"run", "--mode=0", "--window", "3", "--ignore-exe", "/a",
                                 "--ignore-exe=/b", "--source", "fanotify", "--block", "--keep",
                                 "-v", "--alert-file", "/x", "--seed", "7", "--drive-root", "/d"},
                                ok, error);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(options.plantingMode, 0);
  // --window is given in seconds but kept in milliseconds, so 3 becomes 3000.
  EXPECT_EQ(options.windowMilliseconds, 3000u);
  EXPECT_EQ(options.ignoredExecutables, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(options.source, SourceChoice::kFanotify);
  EXPECT_TRUE(options.block);
  EXPECT_TRUE(options.keep);
  // A single -v takes the level from its default of 3 down to 1: lower numbers log more.
  EXPECT_EQ(options.logLevel, 1u);
  EXPECT_EQ(options.alertFile, "/x");
  // The separate flag tells a given seed from an absent one, which the number alone could not do
  // for a seed that equals the field's default.
  EXPECT_TRUE(options.haveSeed);
  EXPECT_EQ(options.seed, 7u);
  EXPECT_EQ(options.driveRoot, "/d");
}

TEST(Options, Commands) {
  const struct {
    const char* word;
    Command command;
  } cases[] = {{"run", Command::kRun},     {"status", Command::kStatus},
               {"clean", Command::kClean}, {"demo", Command::kDemo},
               {"--help", Command::kHelp}, {"--version", Command::kVersion}};
  for (const auto& entry : cases) {
    bool ok = false;
    std::string error;
    // Parse runs inside this check and fills ok and error, so they may only be read from the next
    // statement on.
    EXPECT_EQ(Parse({entry.word}, ok, error).command, entry.command) << entry.word;
    EXPECT_TRUE(ok) << entry.word << ": " << error;
  }
}

// The rows fail for different reasons: unknown words, a missing value, a value out of range (256
// is one more than a byte holds) or with trailing text, and flags that are fine elsewhere but not
// with this command or source. --keep, for instance, is accepted with run and refused with clean.
TEST(Options, RefusedCommandLines) {
  const std::vector<std::vector<const char*>> refused = {
      {"frobnicate"},
      {"--frobnicate"},
      {"--mode"},
      {"--mode", "256"},
      {"--mode", "1x"},
      {"--window", "-1"},
      {"--source", "dtrace"},
      {"--source", "inotify", "--block"},
      {"status", "--block"},
      {"run", "--json"},
      {"clean", "--keep"},
      {"run", "--reverse"},
      {"--log-level", "2"},
      {"run", "extra"},
      {"--block=no"},
      {"run", "--journal=off"},
  };
  for (const auto& arguments : refused) {
    // Starts as true, so a parser that refuses without setting it would be noticed.
    bool ok = true;
    std::string error;
    Parse(arguments, ok, error);
    EXPECT_FALSE(ok) << arguments.front();
    EXPECT_FALSE(error.empty()) << arguments.front();
  }
  bool ok = true;
  std::string error;
  Parse({"--block=no"}, ok, error);
  // The exact text is pinned to show that the flag was recognised and refused for its value, not
  // rejected as unknown.
  EXPECT_EQ(error, "--block takes no value");
}

// Builds the smallest usable alert. The kind is derived from the operation here, so a test that
// needs another kind must set it afterwards; executable, real path, process identity and time keep
// their defaults.
Alert TouchBy(pid_t pid, FileOperation operation, const std::string& path = "/d/decoy.txt") {
  Alert alert;
  alert.event.path = path;
  alert.event.pid = pid;
  alert.event.operation = operation;
  alert.kind = EventKindOf(operation);
  alert.source = "fanotify";
  return alert;
}

TEST(Options, HelpGroupsTheFlagsEveryCommandTakesApart) {
  const std::string help = UsageText();
  const size_t global = help.find("\nEvery command:\n");
  const size_t running = help.find("\nRunning (run, demo):\n");
  ASSERT_NE(global, std::string::npos) << help;
  ASSERT_NE(running, std::string::npos) << help;
  // The group ends at the next blank line. A flag that the help lacks gives npos, which fails the
  // comparison below even if no blank line follows; a flag first listed before this group fails as
  // well, because find returns the first occurrence.
  const size_t next = help.find("\n\n", global + 1);
  for (const char* flag : {"--seed N", "-v, --verbose", "-q, --quiet", "--log-level N"}) {
    const size_t at = help.find(flag);
    EXPECT_TRUE(at > global && at < next) << flag << " is not among the global flags";
  }
}

TEST(AlertThrottle, RepeatsInsideTheWindowAreCountedThenSummarised) {
  AlertThrottle throttle(10s);
  const AlertThrottle::Clock::time_point start{};
  std::vector<Alert> summaries;
  const auto collect = [&summaries](const Alert& alert) { summaries.push_back(alert); };

  // The first touch opens a window that ends at start + 10s. The repeats at 1s and 9s are held
  // back and do not move that end.
  EXPECT_TRUE(throttle.Admit(TouchBy(10, FileOperation::kRead), start));
  EXPECT_FALSE(throttle.Admit(TouchBy(10, FileOperation::kRead), start + 1s));
  EXPECT_FALSE(throttle.Admit(TouchBy(10, FileOperation::kRead), start + 9s));
  // Another process, another action or another file is a new alert.
  EXPECT_TRUE(throttle.Admit(TouchBy(11, FileOperation::kRead), start + 1s));
  EXPECT_TRUE(throttle.Admit(TouchBy(10, FileOperation::kWrite), start + 1s));
  EXPECT_TRUE(throttle.Admit(TouchBy(10, FileOperation::kRead, "/d/other.txt"), start + 1s));
  ASSERT_TRUE(throttle.NextExpiry().has_value());
  // The three other windows opened at 1s and end at 11s, so the earliest end is still that of the
  // first touch.
  EXPECT_EQ(*throttle.NextExpiry(), start + 10s);

  throttle.Expire(start + 9999ms, {}, collect);
  EXPECT_TRUE(summaries.empty());
  // A window is over at its end, not just after it: nothing is due at 9999 ms, and at 10 s the
  // summary comes.
  throttle.Expire(start + 10s, {}, collect);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_TRUE(summaries[0].summary);
  // The count includes the touch that was admitted: one alert plus two repeats held back makes 3.
  EXPECT_EQ(summaries[0].count, 3u);
  EXPECT_EQ(summaries[0].event.pid, 10);

  // After its window the same touch is an alert again.
  EXPECT_TRUE(throttle.Admit(TouchBy(10, FileOperation::kRead), start + 10s));
  // By 21 s the three windows from 1s (due at 11 s) and the reopened one (due at 20 s) have all
  // ended, each after a single touch, so none has anything to summarise.
  throttle.Expire(start + 11s + 10s, {}, collect);
  EXPECT_EQ(summaries.size(), 1u) << "windows without repeats give no summary";
  EXPECT_FALSE(throttle.NextExpiry().has_value());
}

TEST(AlertThrottle, FlushReportsOpenWindowsWithRepeats) {
  AlertThrottle throttle(10s);
  const AlertThrottle::Clock::time_point start{};
  throttle.Admit(TouchBy(10, FileOperation::kOpen), start);
  throttle.Admit(TouchBy(10, FileOperation::kOpen), start + 1s);
  throttle.Admit(TouchBy(12, FileOperation::kOpen), start + 1s);
  std::vector<Alert> summaries;
  // Flush closes windows that still have about nine seconds or more to run. Process 10 has two
  // touches and gets a summary with count 2; process 12 has one, already alerted, and gets none.
  throttle.Flush({}, [&summaries](const Alert& alert) { summaries.push_back(alert); });
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].count, 2u);
  EXPECT_FALSE(throttle.NextExpiry().has_value());
}

TEST(AlertThrottle, FullThrottleAlertsAtOnceInsteadOfOpeningWindows) {
  // The second argument limits the number of open windows to two. When they are taken, the
  // throttle prefers too many alerts to a lost one: process 3 is admitted each time, while process
  // 1, which has a window, is still held back.
  AlertThrottle throttle(10s, 2);
  const AlertThrottle::Clock::time_point start{};
  EXPECT_TRUE(throttle.Admit(TouchBy(1, FileOperation::kRead), start));
  EXPECT_TRUE(throttle.Admit(TouchBy(2, FileOperation::kRead), start));
  EXPECT_TRUE(throttle.Admit(TouchBy(3, FileOperation::kRead), start));
  EXPECT_TRUE(throttle.Admit(TouchBy(3, FileOperation::kRead), start + 1s))
      << "no window was opened for the third, so its repeat is an alert too";
  EXPECT_FALSE(throttle.Admit(TouchBy(1, FileOperation::kRead), start + 1s));
  std::vector<Alert> summaries;
  throttle.Expire(start + 10s, {},
                  [&summaries](const Alert& alert) { summaries.push_back(alert); });
  // Both windows end here, but only process 1 had a repeat. Process 3 left no trace to summarise.
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].event.pid, 1);
  EXPECT_TRUE(throttle.Admit(TouchBy(4, FileOperation::kRead), start + 10s));
  EXPECT_FALSE(throttle.Admit(TouchBy(4, FileOperation::kRead), start + 11s))
      << "expired windows make room";
}

TEST(AlertThrottle, WindowsEndInTheOrderTheyOpened) {
  AlertThrottle throttle(10s);
  const AlertThrottle::Clock::time_point start{};
  // Process p opens its window at p ms, so it ends at 10000 + p ms. The second call at the same
  // instant is the repeat without which the window would end silently and not show up in the order
  // below.
  for (int pid = 1; pid <= 100; ++pid) {
    throttle.Admit(TouchBy(pid, FileOperation::kRead), start + std::chrono::milliseconds(pid));
    throttle.Admit(TouchBy(pid, FileOperation::kRead), start + std::chrono::milliseconds(pid));
  }
  // A window that ended and opened again is only due at its new end.
  throttle.Expire(start + 10001ms, {}, [](const Alert&) {});
  // Only process 1 was due at 10001 ms. Its new window ends at 20001 ms, and a leftover entry for
  // the old end must not close it early.
  EXPECT_TRUE(throttle.Admit(TouchBy(1, FileOperation::kRead), start + 10001ms));
  std::vector<pid_t> order;
  throttle.Expire(start + 10050ms, {},
                  [&order](const Alert& alert) { order.push_back(alert.event.pid); });
  // Due by 10050 ms are processes 1 to 50. Without process 1, which was reopened, that leaves 2 to
  // 50, or 49 summaries; process 51 is next, at 10051 ms.
  ASSERT_EQ(order.size(), 49u);
  EXPECT_EQ(order.front(), 2);
  EXPECT_EQ(order.back(), 50);
  ASSERT_TRUE(throttle.NextExpiry().has_value());
  EXPECT_EQ(*throttle.NextExpiry(), start + 10051ms);
}

TEST(AlertThrottle, LaterProcessWithTheSamePidIsANewAlert) {
  AlertThrottle throttle(10s);
  const AlertThrottle::Clock::time_point start{};
  Alert first = TouchBy(77, FileOperation::kRead);
  first.event.processIdentity = 1001;
  // A copy, so that the two alerts differ in nothing but the process identity. The pid alone
  // cannot serve as the key, since the system hands out the number again once a process has ended.
  Alert later = first;
  later.event.processIdentity = 1002;
  EXPECT_TRUE(throttle.Admit(first, start));
  EXPECT_FALSE(throttle.Admit(first, start + 1s));
  EXPECT_TRUE(throttle.Admit(later, start + 2s)) << "another process that reused pid 77";
}

TEST(AlertThrottle, ZeroWindowAdmitsEverything) {
  AlertThrottle throttle(0ms);
  // The same touch at the same instant is admitted three times, and no window is left open that
  // would need expiring.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(throttle.Admit(TouchBy(10, FileOperation::kOpen), {}));
  EXPECT_FALSE(throttle.NextExpiry().has_value());
}

// The event record tests loop over this list, and nothing ties it to the enum: an operation that
// is not added here by hand is not covered.
constexpr FileOperation kEveryOperation[] = {FileOperation::kOpen,       FileOperation::kRead,
                                             FileOperation::kWrite,      FileOperation::kCloseWrite,
                                             FileOperation::kAttributes, FileOperation::kDelete,
                                             FileOperation::kRenameFrom, FileOperation::kRenameTo};

// Copies the bytes out because a field may lie at an address that is not aligned for T, where
// reading through a cast pointer would be undefined. The offset is not checked, so the caller must
// keep offset + sizeof(T) inside the record.
template <typename T>
T At(const EventRecordBuffer& record, size_t offset) {
  T value;
  std::memcpy(&value, record.Bytes().data() + offset, sizeof value);
  return value;
}

TEST(EventRecords, PathOffsetFieldFollowsTheKind) {
  const std::string path = "C:\\Users\\alice\\Documents\\a.txt";
  for (FileOperation operation : kEveryOperation) {
    const uint32_t kind = EventKindOf(operation);
    const EventRecordBuffer record = EventRecordBuffer::Event(kind, 77, path);
    EXPECT_EQ(At<uint32_t>(record, 0) & QMT::Module::EventLayout::kKindMask, kind);
    // The sequence number starts at bit 10, which leaves the kind the values below 1024; the
    // query's 405 fits as well.
    EXPECT_EQ(record.FirstWord() >> 10, 77u) << "the sequence number rides above the kind";
    // Kinds 46 to 51 keep the path's offset in another field than the rest. A rename away from a
    // decoy is kind 46, for example, so its offset is looked up at kPathOffsetAlt.
    const bool alternate = kind >= 46 && kind <= 51;
    const size_t field = alternate ? QMT::Module::EventLayout::kPathOffsetAlt
                                   : QMT::Module::EventLayout::kPathOffset;
    const uint16_t offset = At<uint16_t>(record, field);
    // The offset counts from the start of the record. This has to be an assertion, because the
    // next check reads from that position until it meets a terminating zero.
    ASSERT_LT(offset, record.Bytes().size());
    EXPECT_STREQ(reinterpret_cast<const char*>(record.Bytes().data() + offset), path.c_str());
    // The field at 85 takes two bytes, 85 and 86, so 87 is the first place where the path may
    // begin.
    EXPECT_GE(offset, 87u) << "the path must not overlap the field at 85";
  }
}

TEST(EventRecords, KindsAreDistinctAndScreened) {
  std::set<uint32_t> kinds;
  for (FileOperation operation : kEveryOperation) {
    const uint32_t kind = EventKindOf(operation);
    // Accepted are 38 to 42 and 45 to 52; 43 and 44 fall in the gap between.
    EXPECT_TRUE((kind >= 38 && kind <= 42) || (kind >= 45 && kind <= 52)) << kind;
    kinds.insert(kind);
  }
  // A set drops duplicates, so its size equals the number of operations only if no two share a
  // kind.
  EXPECT_EQ(kinds.size(), std::size(kEveryOperation));
}

TEST(FileEvents, EntryPathJoinsFolderAndName) {
  const struct {
    const char* folder;
    const char* name;
    const char* path;
  } cases[] = {{"/", "a.txt", "/a.txt"},
               {"/home/alice/Documents", "a b.pdf", "/home/alice/Documents/a b.pdf"}};
  for (const auto& entry : cases) {
    // The root folder already ends in a slash and must not get a second one, while other folders
    // need one added.
    EXPECT_EQ(EntryPath(entry.folder, entry.name), entry.path) << entry.folder;
  }
}

TEST(EventRecords, QueryHoldsPathVerdictCellAndWritableFlag) {
  uint32_t verdict = 0;
  const std::string path = "c:\\users\\alice\\documents\\x.txt";
  // The record carries the address of the verdict cell, not its value, so the cell must outlive
  // every use of the record. Unlike in the event records, the path sits at a fixed position and is
  // not found through an offset field.
  const EventRecordBuffer record = EventRecordBuffer::Query(path, &verdict);
  EXPECT_EQ(At<uint32_t>(record, 0) & QMT::Module::EventLayout::kKindMask, 405u);
  EXPECT_EQ(At<uint64_t>(record, QMT::Module::EventLayout::kVerdictCellAddress),
            reinterpret_cast<uintptr_t>(&verdict));
  EXPECT_NE(At<uint32_t>(record, QMT::Module::EventLayout::kVerdictWritable), 0u);
  EXPECT_STREQ(
      reinterpret_cast<const char*>(record.Bytes().data() + QMT::Module::EventLayout::kQueryPath),
      path.c_str());
}

TEST(AlertLine, CarriesEcsFieldsAndEscapesText) {
  // The path holds a quote, a backslash and a line break, the characters that would break the JSON
  // or split the line if written raw.
  Alert alert = TouchBy(4242, FileOperation::kRenameFrom, "/home/al\"ice/Docs/a\\b\n.txt");
  alert.event.executable = "/usr/bin/evil";
  alert.time = std::chrono::system_clock::time_point(1766424837123456us);
  const std::string line = FormatAlertLine(alert);
  ASSERT_EQ(line.back(), '\n');
  // The line break in the path must come out escaped, so the only raw one is the terminator.
  // Readers can then split the log at line ends.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line only";
  rapidjson::Document document;
  document.Parse(line.c_str());
  ASSERT_FALSE(document.HasParseError()) << line;
  // The time was given in microseconds, and its last six digits, 123456, must survive as the
  // fraction.
  EXPECT_STREQ(document["@timestamp"].GetString(), "2025-12-22T17:33:57.123456Z");
  EXPECT_STREQ(document["event"]["kind"].GetString(), "alert");
  EXPECT_STREQ(document["event"]["category"][0].GetString(), "file");
  EXPECT_STREQ(document["event"]["type"][0].GetString(), "change");
  EXPECT_STREQ(document["event"]["action"].GetString(), "rename");
  EXPECT_STREQ(document["file"]["path"].GetString(), "/home/al\"ice/Docs/a\\b\n.txt");
  // Only "/" separates folders: the backslash belongs to the file name and does not cut the
  // directory short.
  EXPECT_STREQ(document["file"]["directory"].GetString(), "/home/al\"ice/Docs");
  EXPECT_EQ(document["process"]["pid"].GetInt(), 4242);
  EXPECT_STREQ(document["process"]["executable"].GetString(), "/usr/bin/evil");
  EXPECT_EQ(document["decoy"]["kind"].GetUint(), 46u);
  EXPECT_FALSE(document.HasMember("event") && document["event"].HasMember("outcome"));
}

TEST(AlertLine, UnknownProcessIsLeftOutAndSaidSo) {
  // Pid 0 stands for a process that is not known. The whole process object is then left out, and
  // the line says so both in a field and in the message.
  Alert alert = TouchBy(0, FileOperation::kOpen);
  alert.source = "inotify";
  rapidjson::Document document;
  // The formatted line is a temporary that is gone after this statement. That is fine because this
  // form of Parse copies the strings into the document; parsing in place would leave it pointing
  // at freed memory.
  document.Parse(FormatAlertLine(alert).c_str());
  ASSERT_TRUE(document.IsObject());
  EXPECT_FALSE(document.HasMember("process"));
  EXPECT_FALSE(document["decoy"]["process_known"].GetBool());
  EXPECT_NE(std::string(document["message"].GetString()).find("process unknown"),
            std::string::npos);
}

TEST(AlertLine, DeniedOpenIsAFailedAccess) {
  Alert alert = TouchBy(9, FileOperation::kOpen);
  alert.denied = true;
  // A refused open comes from a query and not from an event, so the kind that TouchBy derived is
  // replaced by the query's.
  alert.kind = 405;
  rapidjson::Document document;
  document.Parse(FormatAlertLine(alert).c_str());
  ASSERT_TRUE(document.IsObject());
  // "denied" is added as a second type, so the first entry stays in place for readers that look
  // only at that.
  EXPECT_STREQ(document["event"]["type"][1].GetString(), "denied");
  EXPECT_STREQ(document["event"]["outcome"].GetString(), "failure");
  EXPECT_EQ(document["decoy"]["kind"].GetUint(), 405u);
}

// Maps each code point U+DC80-U+DCFF of parsed text back to its byte.
std::string Unescaped(const std::string& text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = [&text](size_t at) { return static_cast<unsigned char>(text[at]); };
    // U+DC80 to U+DCBF are encoded as ED B2 xx and U+DCC0 to U+DCFF as ED B3 xx. Other sequences
    // that start with ED are ordinary text and are copied; the length check keeps a cut sequence
    // at the end from being read past.
    if (byte(i) == 0xED && i + 2 < text.size() && (byte(i + 1) == 0xB2 || byte(i + 1) == 0xB3)) {
      // For ED B3 BF, the low six bits 0x33 and 0x3F give 0xD000 | 0xCC0 | 0x3F = 0xDCFF, and
      // taking off 0xDC00 leaves the byte 0xFF.
      const unsigned code = 0xD000 | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
      bytes += static_cast<char>(code - 0xDC00);
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

TEST(AlertLine, BytesThatAreNotUtf8AreEscapedReversibly) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"lone high byte", "/d/a\xff.txt"},
      {"cut sequence", "/d/\xe2\x82.txt"},
      {"cut at the end", "/d/a\xe2"},
      {"overlong slash", "/d/\xc0\xaf.txt"},
      {"surrogate", "/d/\xed\xa0\x80.txt"},
      {"above U+10FFFF", "/d/\xf4\x90\x80\x80.txt"},
      {"Latin-1 name", "/d/caf\xe9 \xe0 la carte.txt"},
      {"valid multi-byte", "/d/caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80.txt"},
  };
  for (const auto& entry : cases) {
    Alert alert = TouchBy(7, FileOperation::kRead, entry.text);
    // The byte 0xFE never occurs in UTF-8, so the executable needs escaping in every row, even in
    // the one whose path is valid.
    alert.event.executable = "/tmp/\xfe" + entry.text;
    const std::string line = FormatAlertLine(alert);
    rapidjson::Document document;
    // Without this flag RapidJSON would let malformed bytes in strings pass, and a byte written
    // raw would go unnoticed.
    document.Parse<rapidjson::kParseValidateEncodingFlag>(line.c_str());
    ASSERT_FALSE(document.HasParseError()) << entry.name << ": " << line;
    EXPECT_EQ(Unescaped(document["file"]["path"].GetString()), entry.text) << entry.name;
    EXPECT_EQ(Unescaped(document["process"]["executable"].GetString()), alert.event.executable)
        << entry.name;
    if (std::string(entry.name) == "valid multi-byte") {
      EXPECT_NE(line.find(entry.text), std::string::npos) << "valid text is written as it is";
    }
  }
}

TEST(AlertLine, ExecutableThatCouldNotBeLearntIsSaid) {
  // The pid is known but the executable is left empty, so the process object stays and lacks only
  // that member.
  Alert alert = TouchBy(9, FileOperation::kRead);
  alert.event.realPath = "/var/home/alice/Documents/decoy.txt";
  rapidjson::Document document;
  document.Parse(FormatAlertLine(alert).c_str());
  ASSERT_TRUE(document.IsObject());
  EXPECT_FALSE(document["process"].HasMember("executable"));
  EXPECT_FALSE(document["decoy"]["executable_known"].GetBool());
  EXPECT_NE(std::string(document["message"].GetString()).find("executable unknown"),
            std::string::npos);
  EXPECT_STREQ(document["decoy"]["real_path"].GetString(), "/var/home/alice/Documents/decoy.txt");
  // The path under which the decoy is watched remains the file's path; the resolved one is only
  // added beside it.
  EXPECT_STREQ(document["file"]["path"].GetString(), "/d/decoy.txt");
}

TEST(AlertLine, LossLinesSayWhatWasLost) {
  rapidjson::Document dropped;
  dropped.Parse(FormatLossLine({}, Loss::kAlertsDropped, 1234, "fanotify").c_str());
  ASSERT_TRUE(dropped.IsObject());
  EXPECT_STREQ(dropped["event"]["action"].GetString(), "alerts-dropped");
  EXPECT_STREQ(dropped["event"]["kind"].GetString(), "alert");
  EXPECT_EQ(dropped["decoy"]["dropped"].GetUint64(), 1234u);
  rapidjson::Document lost;
  // The count is 0 because the kernel's overflow notice does not tell how many events were lost.
  lost.Parse(FormatLossLine({}, Loss::kKernelQueueOverflow, 0, "inotify").c_str());
  ASSERT_TRUE(lost.IsObject());
  EXPECT_STREQ(lost["event"]["action"].GetString(), "events-lost");
  EXPECT_NE(std::string(lost["message"].GetString()).find("inotify"), std::string::npos);
}

TEST(DecoyTable, FindsDecoysByIdentityAndTellsWhatChanged) {
  TestSupport::TempFolder folder("decoyd-unit");
  const std::string root = folder.Path().string();
  const std::string written = root + "/written.txt";
  const std::string deleted = root + "/deleted.txt";
  const std::string replaced = root + "/replaced.txt";
  const std::string untouched = root + "/untouched.txt";
  for (const std::string& path : {written, deleted, replaced, untouched}) {
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the table looks at the file.
    std::ofstream(path) << "bait";
  }
  DecoyTable table;
  for (const std::string& path : {written, deleted, replaced, untouched}) {
    // The order of adding fixes the indices used below: written 0, deleted 1, replaced 2,
    // untouched 3.
    ASSERT_TRUE(table.Add(path, "C:\\x"));
  }
  EXPECT_FALSE(table.Add(root, "C:\\x")) << "a folder is no decoy";
  // The refused folder must leave nothing behind: the four files share one folder entry, and no
  // entry for the parent has appeared.
  ASSERT_EQ(table.Folders().size(), 1u);
  EXPECT_EQ(table.Folders()[0].decoys.size(), 4u);
  EXPECT_EQ(table.FindEntry(0, "deleted.txt"), 1u);
  EXPECT_FALSE(table.FindEntry(0, "other.txt"));
  struct stat status {};
  ASSERT_EQ(stat(replaced.c_str(), &status), 0);
  // Device and inode are needed together, since inode numbers are unique only within one file
  // system.
  EXPECT_EQ(table.Find(status.st_dev, status.st_ino), 2u);

  // Appending keeps the inode, so this is a write to the decoy and not a replacement.
  std::ofstream(written, std::ios::app) << " and more";
  ASSERT_EQ(unlink(deleted.c_str()), 0);
  // The replacement exists before the decoy goes, so it cannot be given the
  // decoy's inode number again.
  std::ofstream(root + "/other") << "bait";
  ASSERT_EQ(rename((root + "/other").c_str(), replaced.c_str()), 0);
  EXPECT_EQ(table.Change(0), FileOperation::kWrite);
  EXPECT_EQ(table.Change(1), FileOperation::kDelete);
  // The new file has the same name and the same content as the decoy. Only its identity shows that
  // another file was moved over it.
  EXPECT_EQ(table.Change(2), FileOperation::kRenameTo);
  EXPECT_FALSE(table.Change(3));
}

TEST(PrintableText, ControlsAndStrayBytesAreEscapedQuotesAndBackslashesKept) {
  const struct {
    std::string text;
    std::string printable;
    std::string json;
  } kCases[] = {
      {"plain /home/a b", "plain /home/a b", "\"plain /home/a b\""},
      {"title\x1b]0;x\x07", "title\\u001b]0;x\\u0007", "\"title\\u001b]0;x\\u0007\""},
      {"stray \xff byte", "stray \\udcff byte", "\"stray \\udcff byte\""},
      {"C:\\users \"q\"", "C:\\users \"q\"", "\"C:\\\\users \\\"q\\\"\""},
      // Text escaped already (the module's diagnostics) reads the same.
      {"a\\u001bb", "a\\u001bb", "\"a\\\\u001bb\""},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
  };
  for (const auto& entry : kCases) {
    EXPECT_EQ(Printable(entry.text), entry.printable) << entry.text;
    EXPECT_EQ(JsonLiteral(entry.text), entry.json) << entry.text;
  }
}

TEST(InstanceLock, SecondHolderIsRefusedWithTheFirstsPid) {
  TestSupport::TempFolder folder("decoyd-unit");
  const std::string root = folder.Path().string();
  std::string error;
  {
    InstanceLock first;
    ASSERT_TRUE(first.Acquire(root, error)) << error;
    InstanceLock second;
    // Both holders live in this process, so the lock must exclude a second object and not just a
    // second process. Classic fcntl record locks would let this call through.
    EXPECT_FALSE(second.Acquire(root, error));
    EXPECT_NE(error.find("pid " + std::to_string(getpid())), std::string::npos) << error;
  }
  // Nothing released the first lock explicitly; leaving the block, which destroys its holder, has
  // to be enough.
  InstanceLock after;
  EXPECT_TRUE(after.Acquire(root, error)) << "the lock ends with its holder: " << error;
}

}  // namespace
}  // namespace Decoyd
