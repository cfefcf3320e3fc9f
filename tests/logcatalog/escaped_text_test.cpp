// Text from users reaches a terminal only escaped: control characters and
// bytes that are not UTF-8 become visible escapes, everything else stays.
#include "korvane/escaped_text.h"

#include <gtest/gtest.h>

#include <string>

#include "korvane/log_catalog.h"

namespace {

using Korvane::Text::Escaped;

struct Case {
  const char* name;
  std::string text;
  std::string escaped;
};

// GoogleTest finds this by argument-dependent lookup; without it a failing case would be shown as
// a dump of the struct's bytes.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

const Case kCases[] = {
    {"Plain", "C:\\Users\\alice\\Documents", "C:\\\\Users\\\\alice\\\\Documents"},
    {"Quotes", "say \"hi\"", "say \\\"hi\\\""},
    {"Utf8Kept", "Документы 日本語 \xf0\x9f\x93\x81 caf\xc3\xa9 \xc2\xa0",
     "Документы 日本語 \xf0\x9f\x93\x81 caf\xc3\xa9 \xc2\xa0"},
    {"TitleSequence", "Music\x1b]0;owned\x07", "Music\\u001b]0;owned\\u0007"},
    {"EraseLines", "a\x1b[2K\x1b[1A\rb\n", "a\\u001b[2K\\u001b[1A\\u000db\\u000a"},
    {"Nul", std::string("a\0b", 3), "a\\u0000b"},
    {"Delete", "a\x7f", "a\\u007f"},
    {"C1Controls",
     "\xc2\x9b"
     "31m\xc2\x80\xc2\x9f",
     "\\u009b31m\\u0080\\u009f"},
    {"InvalidByte",
     "a\xff"
     "b",
     "a\\udcffb"},
    {"Overlong", "\xc0\xaf", "\\udcc0\\udcaf"},
    {"Surrogate", "\xed\xa0\x80", "\\udced\\udca0\\udc80"},
    {"CutShort", "x\xe2\x82", "x\\udce2\\udc82"},
    {"BeyondUnicode", "\xf4\x90\x80\x80", "\\udcf4\\udc90\\udc80\\udc80"},
    {"LoneContinuation",
     "\x80"
     "a",
     "\\udc80a"},
};

class EscapedTextTest : public testing::TestWithParam<Case> {};

TEST_P(EscapedTextTest, EscapesWhatATerminalWouldActOn) {
  const std::string escaped = Escaped(GetParam().text);
  EXPECT_EQ(escaped, GetParam().escaped);
  for (const char c : escaped) {
    // Where char is signed, the bytes of kept UTF-8 text are negative and would fail the
    // comparison with 0x20.
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << "raw control byte " << static_cast<int>(byte);
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, EscapedTextTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& test) {
                           // The name becomes part of the test's name, so it has to be unique and
                           // made of letters, digits or underscores.
                           return std::string(test.param.name);
                         });

TEST(RenderedRecord, TextArgumentsArePrintedEscaped) {
  Korvane::Log::Arg args[2] = {};
  args[0].type = Korvane::Log::ArgType::kString;
  args[0].s = "C:\\Users\\bob\\\x1b]0;x\x07\xff";
  args[1].type = Korvane::Log::ArgType::kUInt;
  args[1].u = 7;
  // The values 12 and 5 do not appear in the expected line; the three ids are padded to eight
  // digits.
  const Korvane::Log::Record record{Korvane::Log::kWarning, 12, 1, 2, 3, 4, 5, 2, args};
  EXPECT_EQ(Korvane::Log::RenderRecord(record),
            "W file 00000001 function 00000002 message 00000003 line 4 "
            "[\"C:\\\\Users\\\\bob\\\\\\u001b]0;x\\u0007\\udcff\", 7]");
}

}  // namespace
