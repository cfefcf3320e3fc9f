// Text made printable for decoyd's messages.
#include <gtest/gtest.h>

#include <string>

#include "hosts/decoyd/base/printable_text.h"

namespace Decoyd {
namespace {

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

}  // namespace
}  // namespace Decoyd
