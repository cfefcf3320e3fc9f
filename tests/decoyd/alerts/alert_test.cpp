// The alert line: its ECS fields, its escaping, what it says of an unknown
// process, of losses and of the response.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <chrono>
#include <string>

#include "hosts/decoyd/alerts/alert.h"
#include "hosts/decoyd/base/printable_text.h"
#include "tests/decoyd/support/ecs_check.h"
#include "tests/decoyd/support/samples.h"

namespace Decoyd {
namespace {

using namespace std::chrono_literals;

// The path holds a quote, a backslash and a newline, which written raw would end the string early,
// start an escape or split the line. The parsed value must equal the original path, so the
// escaping has to undo itself in a parser.
TEST(AlertLine, CarriesEcsFieldsAndEscapesText) {
  Alert alert = TouchBy(4242, FileOperation::kRenameFrom, "/home/al\"ice/Docs/a\\b\n.txt");
  alert.event.executable = "/usr/bin/evil";
  // 1766424837 s is 17:33:57 UTC on 22 December 2025, and the remaining 123456 us must come out as
  // six decimals, neither rounded nor cut.
  alert.time = std::chrono::system_clock::time_point(1766424837123456us);
  const std::string line = FormatAlertLine(alert);
  ASSERT_EQ(line.back(), '\n');
  // The first newline found must be the last character, so a raw newline from the path would fail
  // here.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line only";
  rapidjson::Document document;
  document.Parse(line.c_str());
  // A rapidjson document must be an object before a member is looked up by name: the lookups below
  // assert inside the library instead of failing the test.
  ASSERT_FALSE(document.HasParseError()) << line;
  EXPECT_STREQ(document["@timestamp"].GetString(), "2025-12-22T17:33:57.123456Z");
  EXPECT_STREQ(document["event"]["kind"].GetString(), "alert");
  EXPECT_STREQ(document["event"]["category"][0].GetString(), "file");
  EXPECT_STREQ(document["event"]["type"][0].GetString(), "change");
  EXPECT_STREQ(document["event"]["action"].GetString(), "rename");
  EXPECT_STREQ(document["file"]["path"].GetString(), "/home/al\"ice/Docs/a\\b\n.txt");
  EXPECT_STREQ(document["file"]["directory"].GetString(), "/home/al\"ice/Docs");
  EXPECT_EQ(document["process"]["pid"].GetInt(), 4242);
  EXPECT_STREQ(document["process"]["executable"].GetString(), "/usr/bin/evil");
  EXPECT_EQ(document["decoy"]["kind"].GetUint(), 46u);
  // An alert that is neither denied nor carries a response gives no outcome at all, rather than a
  // success.
  EXPECT_FALSE(document.HasMember("event") && document["event"].HasMember("outcome"));
}

// Pid 0 stands for a process that could not be learnt. The whole process object is then left out,
// so that no reader takes 0 for a real pid, and both a flag and the message say why.
TEST(AlertLine, UnknownProcessIsLeftOutAndSaidSo) {
  Alert alert = TouchBy(0, FileOperation::kOpen);
  alert.source = "inotify";
  rapidjson::Document document;
  document.Parse(FormatAlertLine(alert).c_str());
  // A failed parse leaves the document null, so this also catches malformed JSON before the
  // lookups.
  ASSERT_TRUE(document.IsObject());
  EXPECT_FALSE(document.HasMember("process"));
  EXPECT_FALSE(document["decoy"]["process_known"].GetBool());
  EXPECT_NE(std::string(document["message"].GetString()).find("process unknown"),
            std::string::npos);
}

// A denial adds a second entry to event.type, after the one for the operation, and by itself sets
// the outcome to failure.
TEST(AlertLine, DeniedOpenIsAFailedAccess) {
  Alert alert = TouchBy(9, FileOperation::kOpen);
  alert.denied = true;
  alert.kind = 405;
  rapidjson::Document document;
  document.Parse(FormatAlertLine(alert).c_str());
  ASSERT_TRUE(document.IsObject());
  EXPECT_STREQ(document["event"]["type"][1].GetString(), "denied");
  EXPECT_STREQ(document["event"]["outcome"].GetString(), "failure");
  EXPECT_EQ(document["decoy"]["kind"].GetUint(), 405u);
}

// Maps each code point U+DC80-U+DCFF of parsed text back to its byte.
std::string Unescaped(const std::string& text) {
  // Undoes the escaping on the UTF-8 form of the code points. Byte 0xFF, escaped as U+DCFF, is
  // parsed to ED B3 BF: 0xD000 | 0x33 << 6 | 0x3F gives 0xDCFF, and less 0xDC00 that is 0xFF
  // again.
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, a byte such as 0xED would read as negative and match none of the
    // constants below.
    const auto byte = [&text](size_t at) { return static_cast<unsigned char>(text[at]); };
    // Second byte B2 covers U+DC80 to U+DCBF and B3 covers U+DCC0 to U+DCFF. The length test comes
    // first, so a sequence cut at the end is copied as it stands and nothing is read past the
    // text.
    if (byte(i) == 0xED && i + 2 < text.size() && (byte(i + 1) == 0xB2 || byte(i + 1) == 0xB3)) {
      const unsigned code = 0xD000 | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
      bytes += static_cast<char>(code - 0xDC00);
      // With the loop's own step this passes all three bytes of the sequence.
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return bytes;
}

TEST(AlertLine, BytesThatAreNotUtf8AreEscapedReversibly) {
  // When adding a case, mind that a \x escape takes in every hex digit after it: a letter from a
  // to f straight after one would become part of the byte.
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
    // 0xFE never occurs in UTF-8, so the executable needs escaping in every case, even the valid
    // one, and the text after the bad byte must still come through intact.
    alert.event.executable = "/tmp/\xfe" + entry.text;
    const std::string line = FormatAlertLine(alert);
    rapidjson::Document document;
    // With this flag the parser refuses strings that are not valid UTF-8, so a raw bad byte left
    // in the line fails the parse. Without it such a byte could pass unnoticed and still compare
    // equal below.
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

// Every text field is written byte for byte as JsonLiteral writes it,
// whether it is plain ASCII (written straight by the writer) or not.
TEST(AlertLine, TextIsWrittenAsItsJsonLiteralWhateverItHolds) {
  // The expected text comes from JsonLiteral itself, so this holds the two ways of writing to the
  // same bytes; the tests that parse the line check that those bytes mean the right thing.
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"plain", "/home/alice/Documents/Plans 2024.txt"},
      {"punctuation", "/d/a~b!#$%&'()*+,-./:;<=>?@[]^_`{|}.txt"},
      {"quote and backslash", "/d/a\"b\\c.txt"},
      {"delete", "/d/a\x7f.txt"},
      {"tab and escape", "/d/a\tb\x1b[2J.txt"},
      {"valid multi-byte", "/d/caf\xc3\xa9.txt"},
      {"not UTF-8", "/d/a\xff.txt"},
  };
  for (const auto& entry : cases) {
    Alert alert = TouchBy(7, FileOperation::kRead, entry.text);
    alert.event.executable = entry.text;
    const std::string line = FormatAlertLine(alert);
    // The quotes around each key keep longer names such as real_path and executable_known from
    // matching. The key stops at the colon because the literal brings its own quotes.
    for (const char* key : {"\"path\":", "\"executable\":"}) {
      EXPECT_NE(line.find(key + JsonLiteral(entry.text)), std::string::npos)
          << entry.name << " " << key << ": " << line;
    }
  }
}

// The pid is known but no executable is set, so the process object stays and only its executable
// is missing. The real path is reported beside the decoy's own path and does not replace it.
TEST(AlertLine, ExecutableThatCouldNotBeLearntIsSaid) {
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
  EXPECT_STREQ(document["file"]["path"].GetString(), "/d/decoy.txt");
}

// Dropped alerts are counted, so the number must reach the line. A kernel queue overflow event
// does not tell how many events were lost, hence the 0, and the message names the source instead.
TEST(AlertLine, LossLinesSayWhatWasLost) {
  rapidjson::Document dropped;
  dropped.Parse(FormatLossLine({}, Loss::kAlertsDropped, 1234, "fanotify").c_str());
  ASSERT_TRUE(dropped.IsObject());
  EXPECT_STREQ(dropped["event"]["action"].GetString(), "alerts-dropped");
  EXPECT_STREQ(dropped["event"]["kind"].GetString(), "alert");
  EXPECT_EQ(dropped["decoy"]["dropped"].GetUint64(), 1234u);
  rapidjson::Document lost;
  lost.Parse(FormatLossLine({}, Loss::kKernelQueueOverflow, 0, "inotify").c_str());
  ASSERT_TRUE(lost.IsObject());
  EXPECT_STREQ(lost["event"]["action"].GetString(), "events-lost");
  EXPECT_NE(std::string(lost["message"].GetString()).find("inotify"), std::string::npos);
}

// Parse copies the strings into the document, so the formatted line may be a temporary.
rapidjson::Document LineOf(const Alert& alert) {
  rapidjson::Document document;
  document.Parse(FormatAlertLine(alert).c_str());
  return document;
}

TEST(ResponseAlertLine, RecordsTheActionAndWhetherItWorked) {
  // Only a response that was carried out gets an incident id and a process count; the loop below
  // relies on this when it expects an incident exactly where done is set.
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
  // Same action and done as the "protected" case, yet no outcome is expected: notCalledFor tells a
  // touch that needed no response from one where the response failed.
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
    // Keeps the event in step with the response: an unknown process has pid 0.
    alert.event.pid = entry.response.processUnknown ? 0 : 7;
    alert.source = "fanotify";
    alert.denied = entry.denied;
    alert.response = entry.response;
    const rapidjson::Document line = LineOf(alert);
    ASSERT_TRUE(line.IsObject()) << entry.name;
    if (entry.outcome != nullptr) {
      EXPECT_STREQ(line["event"]["outcome"].GetString(), entry.outcome) << entry.name;
    } else {
      // Without an outcome from the response, only a denial could supply one. Where both apply, as
      // in "denied and stopped", the response decides: success, not the denial's failure.
      EXPECT_EQ(line["event"].HasMember("outcome"), entry.denied) << entry.name;
    }
    const rapidjson::Value& response = line["decoy"]["response"];
    EXPECT_EQ(line["decoy"].HasMember("incident"), entry.response.done) << entry.name;
    if (entry.response.done) {
      EXPECT_STREQ(line["decoy"]["incident"]["id"].GetString(), "inc-0123456789abcdef");
      EXPECT_EQ(response["processes"].GetUint64(), 3u) << entry.name;
    }
    // The key's presence is what is compared: it is written only when the process had ended.
    EXPECT_EQ(response.HasMember("process_ended"), entry.response.processEnded) << entry.name;
    EXPECT_STREQ(response["action"].GetString(), entry.action) << entry.name;
    EXPECT_EQ(response["done"].GetBool(), entry.response.done) << entry.name;
    EXPECT_STREQ(response["detail"].GetString(), entry.response.detail.c_str()) << entry.name;
    EXPECT_NE(std::string(line["message"].GetString()).find("; response: " + entry.response.detail),
              std::string::npos)
        << entry.name;
  }
  // An alert whose response was never set differs from one whose action is none: it has no
  // response object.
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
  // The extra 1.5 s makes start and end differ, so swapping them would show.
  incident.lastTouch = incident.firstTouch + 1500ms;
  incident.touches = 4;
  // Four touches, three processes and two files: the counts differ, so one put in another's field
  // fails.
  incident.processes = {40, 41, 42};
  incident.files = {"/d/a.docx", "/d/b.pdf"};
  incident.ended = true;
  rapidjson::Document line;
  // Both helpers return their complaints as text, so comparing with an empty string prints what
  // was wrong on failure.
  ASSERT_EQ(DecoydTest::ParseStrictly(FormatIncidentLine(incident.lastTouch, incident), line), "");
  EXPECT_EQ(DecoydTest::EcsViolations(line), "");
  EXPECT_STREQ(line["event"]["action"].GetString(), "incident");
  EXPECT_STREQ(line["event"]["start"].GetString(), Rfc3339(incident.firstTouch).c_str());
  EXPECT_STREQ(line["event"]["end"].GetString(), Rfc3339(incident.lastTouch).c_str());
  // This refers into the parsed document and must not be used once line is parsed into again
  // below.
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
  // The shared id is what ties an alert to the line of its incident.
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
