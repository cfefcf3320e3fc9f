// The worked example of doc/store-format.md, pinned from both sides: the
// store writes exactly the bytes of the checked-in example file, and the hex
// dump and the offset table on the page show exactly those bytes, so neither
// the writer nor the page can drift from the other unnoticed.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/store/persistence_support.h"

namespace {

using namespace PersistenceTesting;

Bytes ExampleFile() {
  const Bytes bytes = ReadBytes(DECOY_FORMAT_EXAMPLE);
  EXPECT_FALSE(bytes.empty()) << "cannot read " << DECOY_FORMAT_EXAMPLE;
  return bytes;
}

std::string FormatPage() {
  std::ifstream in(DECOY_FORMAT_PAGE);
  EXPECT_TRUE(in) << "cannot read " << DECOY_FORMAT_PAGE;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The bytes as a hex dump of 16 bytes a line, in the layout of `xxd -g 1`:
// offset, the bytes, and their printable characters ('.' for the others).
std::string HexDump(const Bytes& bytes) {
  std::string dump;
  for (size_t line = 0; line < bytes.size(); line += 16) {
    char text[24];
    std::snprintf(text, sizeof text, "%08zx:", line);
    std::string hex = text;
    std::string characters;
    for (size_t i = line; i < line + 16 && i < bytes.size(); ++i) {
      std::snprintf(text, sizeof text, " %02x", bytes[i]);
      hex += text;
      characters += bytes[i] >= 0x20 && bytes[i] < 0x7f ? static_cast<char>(bytes[i]) : '.';
    }
    hex.resize(9 + 16 * 3, ' ');
    dump += hex + "  " + characters + "\n";
  }
  return dump;
}

// The text of the page's section that starts with `heading`, up to the next
// heading of its level.
std::string PageSection(const std::string& page, const std::string& heading) {
  const size_t start = page.find("\n" + heading + "\n");
  if (start == std::string::npos) return {};
  const size_t end = page.find("\n## ", start + 1);
  return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The first fenced block of `section`, without its fences.
std::string FirstBlock(const std::string& section) {
  const size_t open = section.find("```\n");
  if (open == std::string::npos) return {};
  const size_t close = section.find("```\n", open + 4);
  return close == std::string::npos ? std::string() : section.substr(open + 4, close - open - 4);
}

Bytes ParseHex(const std::string& text) {
  Bytes bytes;
  std::istringstream in(text);
  std::string word;
  while (in >> word) bytes.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
  return bytes;
}

const char* const kExampleHeading = "## Worked example: a registry with one record";

TEST(FormatExample, TheStoreWritesTheExampleFileByteForByte) {
  Sandbox sandbox;
  const Bytes expected = ExampleFile();
  ASSERT_EQ(expected.size(), 118u);
  RecordStore store;
  ASSERT_TRUE(OpenStore(store, {.path = Sandbox::kStorePath}));
  // The key's 16 bytes are 00 11 22 ... ff: two little-endian words.
  const UInt128 key(0x7766554433221100ull, 0xffeeddccbbaa9988ull);
  ASSERT_TRUE(store.Set(key, ListOf({"c:\\docs\\a.pdf"}), true));
  ASSERT_TRUE(store.Save());
  const Bytes written = ReadBytes(sandbox.Native());
  EXPECT_EQ(HexDump(written), HexDump(expected));

  // The example file is an ordinary store file: a fresh store loads it.
  store.Release();
  WriteBytes(sandbox.Native(), expected);
  RecordStore fresh;
  ASSERT_TRUE(OpenStore(fresh, {.path = Sandbox::kStorePath}));
  EXPECT_EQ(RecordsOf(fresh), (Records{{key, {"c:\\docs\\a.pdf"}}}));
}

TEST(FormatExample, ThePageShowsTheExampleFile) {
  const Bytes file = ExampleFile();
  const std::string section = PageSection(FormatPage(), kExampleHeading);
  ASSERT_FALSE(section.empty()) << "no section \"" << kExampleHeading << "\"";
  EXPECT_EQ(FirstBlock(section), HexDump(file));
  EXPECT_NE(section.find(std::to_string(file.size()) + "\nbytes:"), std::string::npos)
      << "the page does not give the file's length, " << file.size() << " bytes";
}

TEST(FormatExample, ThePagesOffsetTableNamesTheExampleFilesBytes) {
  const Bytes file = ExampleFile();
  const std::string section = PageSection(FormatPage(), kExampleHeading);
  // Rows "| 0x2c | `1d 00 00 00` | ..."; a long field shows its first and
  // last bytes around an ellipsis and runs up to the next row's offset.
  const std::regex rowPattern(R"(\n\| 0x([0-9a-f]+) \| `([0-9a-f ]+)(?: … ([0-9a-f ]+))?` \|)");
  struct Row {
    size_t offset;
    Bytes head;
    Bytes tail;
  };
  std::vector<Row> rows;
  for (std::sregex_iterator it(section.begin(), section.end(), rowPattern), end; it != end; ++it) {
    rows.push_back({std::stoul((*it)[1].str(), nullptr, 16), ParseHex((*it)[2].str()),
                    ParseHex((*it)[3].str())});
  }
  ASSERT_GE(rows.size(), 10u) << "the offset table is missing";
  EXPECT_EQ(rows.front().offset, 0u);
  for (size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    const size_t next = r + 1 < rows.size() ? rows[r + 1].offset : file.size();
    SCOPED_TRACE(row.offset);
    ASSERT_LE(row.offset + row.head.size() + row.tail.size(), next);
    EXPECT_EQ(Bytes(file.begin() + static_cast<long>(row.offset),
                    file.begin() + static_cast<long>(row.offset + row.head.size())),
              row.head);
    if (row.tail.empty()) {
      EXPECT_EQ(row.offset + row.head.size(), next) << "the row does not reach the next one";
    } else {
      EXPECT_EQ(Bytes(file.begin() + static_cast<long>(next - row.tail.size()),
                      file.begin() + static_cast<long>(next)),
                row.tail);
    }
  }
}

}  // namespace
