/*
 * Checks a JSON tree that parses into storage supplied by the caller and is read through numeric
 * node handles, with 0 as the root. Create must accept the storage before CreateFromJsonString can
 * succeed; lookups then go by member name or position and answer kNoNode, null or the caller's
 * default when nothing fits. The shared fixture parses in place, so strings point into its text
 * buffer until the next parse. The parameterized suites probe both sides of the limits on entries
 * and depth, and also look for heap allocations and writes past the storage.
 */
#include "korvane/tree_container.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/test_heap.h"

namespace {

using Korvane::Utils::TreeContainer;
constexpr uint32_t kNoNode = TreeContainer::kNoNode;

// Holds a comment and trailing commas, so it parses only with both options on, as Parse has them
// by default. The raw string hands its backslashes to the JSON parser, which decodes the second
// folder to C:\Data\"quoted". The number 12 and the text "yes" serve as values of the wrong type.
constexpr char kRules[] = R"({
  // what the planting run reads
  "meta": {"keyId": "Kx7", "version": 3},
  "rules": [
    {
      "name": "documents",
      "settings": {
        "extensions": [".pdf", ".docx"],
        "firstList": true,
        "lastList": false,
        "createInFolders": ["%DOCUMENTS%", "C:\\Data\\\"quoted\""],
        "keywords": ["salary", "passwords", 12],
      },
    },
    {"name": "texts", "settings": {"extensions": [".txt"], "onlyCurrentUser": "yes"}},
  ],
})";

// Storage as the rules reader passes it, with a guard zone after each area
// so that a write beyond the given sizes shows.
class Tree : public ::testing::Test {
 protected:
  // At 4 bytes an entry the node storage holds 10240 / 4 = 2560 entries, and the index adds 2560
  // more, which makes 5120 in all.
  static constexpr uint32_t kNodeBytes = 10240;
  static constexpr uint32_t kIndexEntries = 2560;
  static constexpr uint8_t kGuard = 0xA5;

  void SetUp() override {
    // The fill covers the guard zones too and has to come before Create, so that a stray write by
    // Create or a later parse shows as a change in the pattern.
    std::memset(nodes, kGuard, sizeof nodes);
    std::fill(std::begin(index), std::end(index), 0xA5A5A5A5u);
    // The true asks for parsing in place, which needs no string storage, and 8 is the deepest
    // nesting accepted.
    ASSERT_TRUE(tree.Create(nodes, kNodeBytes, index, kIndexEntries, nullptr, 0, true, 8));
  }

  bool GuardsIntact() const {
    for (size_t i = kNodeBytes; i < sizeof nodes; ++i) {
      if (nodes[i] != kGuard) return false;
    }
    for (size_t i = kIndexEntries; i < std::size(index); ++i) {
      if (index[i] != 0xA5A5A5A5u) return false;
    }
    return true;
  }

  // Parses a copy of `json` (kept alive in `text`), counting allocations.
  bool Parse(const std::string& json, bool comments = true, bool trailingCommas = true) {
    // The copy is made before the counter starts, so its own allocation is not counted. The
    // terminator is needed because a length of -1 leaves the parser to find the end itself. Each
    // call refills this buffer, so strings obtained from an earlier parse must not be used
    // afterwards.
    text.assign(json.begin(), json.end());
    text.push_back('\0');
    TestSupport::Heap::AllocationCounter scope;
    const bool parsed = tree.CreateFromJsonString(text.data(), -1, comments, trailingCommas);
    allocations = scope.Count();
    return parsed;
  }

  alignas(16) uint8_t nodes[kNodeBytes + 64];
  uint32_t index[kIndexEntries + 16];
  TreeContainer tree;
  std::vector<char> text;
  // Starts at -1 so that a test which never parsed cannot pass for one with no allocations.
  long allocations = -1;
};

TEST_F(Tree, RulesDocumentIsWalkedByNameAndPosition) {
  ASSERT_TRUE(Parse(kRules));
  EXPECT_EQ(allocations, 0);
  EXPECT_TRUE(GuardsIntact());

  EXPECT_EQ(tree.GetNodeChildrenCount(0), 2u);
  const uint32_t meta = tree.GetNodeChild(0, "meta");
  ASSERT_NE(meta, kNoNode);
  // The u suffix selects the lookup by position; a plain 0 converts equally well to a null name
  // pointer, and the call would be ambiguous.
  EXPECT_EQ(tree.GetNodeChild(0, 0u), meta);
  EXPECT_STREQ(tree.GetNodeValueString(meta, "keyId"), "Kx7");

  const uint32_t rules = tree.GetNodeChild(0, "rules");
  ASSERT_EQ(tree.GetNodeChildrenCount(rules), 2u);
  const uint32_t first = tree.GetNodeChild(rules, 0u);
  EXPECT_STREQ(tree.GetNodeValueString(first, "name"), "documents");
  const uint32_t settings = tree.GetNodeChild(first, "settings");
  // Each default is the opposite of the stored value, so these checks pass only when the value
  // itself was read.
  EXPECT_TRUE(tree.GetNodeValueBool(settings, "firstList", false));
  EXPECT_FALSE(tree.GetNodeValueBool(settings, "lastList", true));

  const uint32_t extensions = tree.GetNodeChild(settings, "extensions");
  ASSERT_EQ(tree.GetNodeChildrenCount(extensions), 2u);
  EXPECT_STREQ(tree.GetNodeValueStringIdx(extensions, 0), ".pdf");
  EXPECT_STREQ(tree.GetNodeValueStringIdx(extensions, 1), ".docx");

  const uint32_t folders = tree.GetNodeChild(settings, "createInFolders");
  EXPECT_STREQ(tree.GetNodeValueStringIdx(folders, 1), "C:\\Data\\\"quoted\"");
  const uint32_t keywords = tree.GetNodeChild(settings, "keywords");
  ASSERT_EQ(tree.GetNodeChildrenCount(keywords), 3u);
  EXPECT_STREQ(tree.GetNodeValueStringIdx(keywords, 1), "passwords");

  const uint32_t second = tree.GetNodeChild(rules, 1u);
  EXPECT_STREQ(tree.GetNodeValueString(second, "name"), "texts");
  const uint32_t secondExtensions =
      tree.GetNodeChild(tree.GetNodeChild(second, "settings"), "extensions");
  EXPECT_STREQ(tree.GetNodeValueStringIdx(secondExtensions, 0), ".txt");
}

TEST_F(Tree, AbsentMembersAndWrongTypesCountAsAbsent) {
  ASSERT_TRUE(Parse(kRules));
  const uint32_t meta = tree.GetNodeChild(0, "meta");
  const uint32_t rules = tree.GetNodeChild(0, "rules");
  const uint32_t settings = tree.GetNodeChild(tree.GetNodeChild(rules, 0u), "settings");
  const uint32_t second = tree.GetNodeChild(tree.GetNodeChild(rules, 1u), "settings");
  const uint32_t keywords = tree.GetNodeChild(settings, "keywords");

  // Absent: no node, no children, no string, the boolean default.
  EXPECT_EQ(tree.GetNodeChild(0, "missing"), kNoNode);
  EXPECT_EQ(tree.GetNodeChildrenCount(tree.GetNodeChild(settings, "ignoreFolders")), 0u);
  EXPECT_EQ(tree.GetNodeValueString(settings, "ignoreFolders"), nullptr);
  EXPECT_STREQ(tree.GetNodeValueString(settings, "missing", "fallback"), "fallback");
  // Asking twice with opposite defaults shows that the answer is the caller's default and not a
  // fixed value.
  EXPECT_FALSE(tree.GetNodeValueBool(settings, "onlyCurrentUser", false));
  EXPECT_TRUE(tree.GetNodeValueBool(settings, "onlyCurrentUser", true));

  // Wrong types: a number as string, a string as boolean, a list as string.
  EXPECT_EQ(tree.GetNodeValueString(meta, "version"), nullptr);
  EXPECT_FALSE(tree.GetNodeValueBool(second, "onlyCurrentUser", false));
  EXPECT_TRUE(tree.GetNodeValueBool(second, "onlyCurrentUser", true));
  EXPECT_EQ(tree.GetNodeValueString(settings, "extensions"), nullptr);
  EXPECT_EQ(tree.GetNodeValueStringIdx(keywords, 2), nullptr);
  EXPECT_STREQ(tree.GetNodeValueStringIdx(keywords, 2, "d"), "d");
  EXPECT_FALSE(tree.GetNodeValueBool(rules, "firstList", false)) << "an array has no members";
  // A name is not turned into a position, even when it spells a number.
  EXPECT_EQ(tree.GetNodeChild(rules, "0"), kNoNode);

  // Positions past the end, scalars, kNoNode and numbers past the last node.
  EXPECT_EQ(tree.GetNodeChild(rules, 2u), kNoNode);
  EXPECT_EQ(tree.GetNodeValueStringIdx(keywords, 3), nullptr);
  const uint32_t name = tree.GetNodeChild(tree.GetNodeChild(rules, 0u), "name");
  ASSERT_NE(name, kNoNode);
  EXPECT_EQ(tree.GetNodeChildrenCount(name), 0u);
  EXPECT_EQ(tree.GetNodeChild(name, 0u), kNoNode);
  // 100000 lies far beyond the 5120 entries the storage can hold, so it cannot name a node.
  for (uint32_t bad : {kNoNode, 100000u}) {
    EXPECT_EQ(tree.GetNodeChildrenCount(bad), 0u);
    EXPECT_EQ(tree.GetNodeChild(bad, "meta"), kNoNode);
    EXPECT_EQ(tree.GetNodeChild(bad, 0u), kNoNode);
    EXPECT_STREQ(tree.GetNodeValueString(bad, "keyId", "d"), "d");
    EXPECT_STREQ(tree.GetNodeValueStringIdx(bad, 0, "d"), "d");
    EXPECT_TRUE(tree.GetNodeValueBool(bad, "firstList", true));
  }
  EXPECT_EQ(tree.GetNodeChild(0, static_cast<const char*>(nullptr)), kNoNode);
}

TEST_F(Tree, RootMayBeAnArrayOrAScalar) {
  ASSERT_TRUE(Parse(R"(["a", {"k": "v"}])"));
  EXPECT_EQ(tree.GetNodeChildrenCount(0), 2u);
  EXPECT_STREQ(tree.GetNodeValueStringIdx(0, 0), "a");
  EXPECT_STREQ(tree.GetNodeValueString(tree.GetNodeChild(0, 1u), "k"), "v");
  // The new parse replaces the previous tree, so handle 0 now names a string, which has no
  // children.
  ASSERT_TRUE(Parse("\"alone\""));
  EXPECT_EQ(tree.GetNodeChildrenCount(0), 0u);
  EXPECT_EQ(tree.GetNodeChild(0, "x"), kNoNode);
}

struct BadText {
  // Becomes part of the test's name, so it must be unique within the suite and use only letters,
  // digits and underscores.
  const char* name;
  std::string json;
  bool comments;
  bool trailingCommas;
};

// Each case runs on a fresh fixture, with its own storage and guard zones.
class TreeRejects : public Tree, public ::testing::WithParamInterface<BadText> {};

TEST_P(TreeRejects, FailsCleanly) {
  const BadText& c = GetParam();
  EXPECT_FALSE(Parse(c.json, c.comments, c.trailingCommas));
  // Failing must not touch the heap either, even for the text nested 100000 deep.
  EXPECT_EQ(allocations, 0);
  EXPECT_TRUE(GuardsIntact());
  EXPECT_EQ(tree.GetNodeChildrenCount(0), 0u) << "no tree after a failure";
  EXPECT_EQ(tree.GetNodeChild(0, "a"), kNoNode);
  // The container stays usable.
  ASSERT_TRUE(Parse(R"({"a": ["b"]})"));
  EXPECT_STREQ(tree.GetNodeValueStringIdx(tree.GetNodeChild(0, "a"), 0), "b");
}

// Puts `depth` lists around one number, such as [[1]] for 2. The number adds no level, so with the
// fixture's limit of 8 the smallest depth that fails is 9.
std::string Nested(int depth) {
  return std::string(depth, '[') + "1" + std::string(depth, ']');
}

// A list of `count` one-digit values: the most values a text of its length
// can hold.
std::string ManyZeros(int count) {
  // Each value adds two characters and the last comma becomes the closing bracket, so a text is 2
  // * count + 1 long. 5119 values take 10239 characters and, with the root, exactly 5120 entries;
  // 5120 values need one entry too many. The count must be at least 1, or the opening bracket
  // would be overwritten.
  std::string json = "[";
  for (int i = 0; i < count; ++i) json += "0,";
  json.back() = ']';
  return json;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TreeRejects,
    ::testing::Values(BadText{"Empty", "", true, true}, BadText{"Blank", "  \n\t ", true, true},
                      BadText{"Unclosed", R"({"a": [1, 2)", true, true},
                      BadText{"MissingValue", R"({"a": })", true, true},
                      BadText{"BareWord", R"({"a": yes})", true, true},
                      BadText{"TrailingGarbage", R"({"a": 1} x)", true, true},
                      BadText{"UnterminatedString", R"({"a": "b)", true, true},
                      BadText{"CommentNotAllowed", "// c\n{\"a\": 1}", false, true},
                      BadText{"TrailingCommaNotAllowed", R"({"a": [1,],})", true, false},
                      BadText{"TooDeep", Nested(9), true, true},
                      BadText{"FarTooDeep", Nested(100000), true, true},
                      BadText{"MoreValuesThanTheStorageHolds", ManyZeros(5120), true, true}),
    [](const ::testing::TestParamInfo<BadText>& test) { return test.param.name; });

// Documents below 10240 bytes that are as dense in values as JSON allows,
// each within depth 8: the rules reader's storage holds every one.
struct DenseText {
  const char* name;
  std::string json;
  uint32_t rootChildren;
};

class TreeFits : public Tree, public ::testing::WithParamInterface<DenseText> {};

TEST_P(TreeFits, EveryDocumentBelowTheTextLimit) {
  const DenseText& c = GetParam();
  // Checks the case itself: a generated text of 10240 bytes or more would fall outside the range
  // this test speaks for.
  ASSERT_LT(c.json.size(), 10240u);
  ASSERT_TRUE(Parse(c.json));
  EXPECT_EQ(allocations, 0);
  EXPECT_TRUE(GuardsIntact());
  EXPECT_EQ(tree.GetNodeChildrenCount(0), c.rootChildren);
}

std::string FlatObject(int members) {
  std::string json = "{";
  // A member takes 10 to 12 characters depending on its digits, so 800 of them give 1 + 10 * 10 +
  // 90 * 11 + 700 * 12 = 9491.
  for (int i = 0; i < members; ++i) json += "\"k" + std::to_string(i) + "\":true,";
  json.back() = '}';
  return json;
}

std::string NestedLists(int lists) {
  // Seven levels of lists around each group of values: depth 8 with the root.
  std::string json = "[";
  // One group is 18 characters and 9 entries: 7 lists and 2 numbers. With 560 groups that makes
  // 10081 characters and, counting the root, 5041 entries, which is within the 5120 available.
  for (int i = 0; i < lists; ++i) json += "[[[[[[[0,0]]]]]]],";
  json.back() = ']';
  return json;
}

std::string EmptyNames(int members) {
  std::string json = "{";
  // Five characters are the least a member can take, so 2047 members make 10236. The repeated name
  // is no error, and each member still counts as a child.
  for (int i = 0; i < members; ++i) json += "\"\":0,";
  json.back() = '}';
  return json;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TreeFits,
    ::testing::Values(DenseText{"FiveThousandValues", ManyZeros(5000), 5000},
                      DenseText{"MostValuesBelowTheLimit", ManyZeros(5119), 5119},
                      DenseText{"LongFlatObject", FlatObject(800), 800},
                      DenseText{"EmptyNames", EmptyNames(2047), 2047},
                      DenseText{"DeepLists", NestedLists(560), 560}),
    [](const ::testing::TestParamInfo<DenseText>& test) { return test.param.name; });

TEST_F(Tree, DenseListIsReadBackByPosition) {
  std::string json = "[";
  // Four characters a value make a text of 8001, and the digit i % 10 lets a position be checked
  // against its content: 1999 must read "9".
  for (int i = 0; i < 2000; ++i) json += "\"" + std::to_string(i % 10) + "\",";
  json.back() = ']';
  ASSERT_TRUE(Parse(json));
  ASSERT_EQ(tree.GetNodeChildrenCount(0), 2000u);
  for (uint32_t i : {0u, 1u, 999u, 1999u}) {
    EXPECT_EQ(tree.GetNodeValueStringIdx(0, i), std::to_string(i % 10)) << i;
  }
  EXPECT_EQ(tree.GetNodeValueStringIdx(0, 2000u), nullptr);
}

TEST_F(Tree, DepthLimitCountsNesting) {
  EXPECT_TRUE(Parse(Nested(8)));
  EXPECT_FALSE(Parse(Nested(9)));
  // Seven lists inside an outer one reach the limit of 8, and a sibling after them is still
  // accepted.
  EXPECT_TRUE(Parse("[" + Nested(7) + ", \"x\"]"));
}

TEST(TreeIndex, EntriesSpillFromNodeStorageIntoIndexStorage) {
  alignas(16) static uint8_t nodes[8];  // two entries
  uint32_t index[2];                    // two more
  TreeContainer tree;
  ASSERT_TRUE(tree.Create(nodes, sizeof nodes, index, 2, nullptr, 0, true, 8));
  // The root takes one of the four entries, which leaves room for exactly three values.
  char fits[] = "[1, 2, \"three\"]";
  ASSERT_TRUE(tree.CreateFromJsonString(fits, -1, false, false));
  EXPECT_EQ(tree.GetNodeChildrenCount(0), 3u);
  EXPECT_STREQ(tree.GetNodeValueStringIdx(0, 2), "three") << "the entry in the index storage";
  // Parsing again reuses the same storage from its start; entries of the previous tree do not
  // count against the limit.
  char object[] = R"({"a": "b"})";
  ASSERT_TRUE(tree.CreateFromJsonString(object, -1, false, false));
  EXPECT_STREQ(tree.GetNodeValueString(0, "a"), "b");
  // Four values and the root need five entries, one more than there are.
  char tooMany[] = "[1, 2, 3, 4]";
  EXPECT_FALSE(tree.CreateFromJsonString(tooMany, -1, false, false));
  EXPECT_EQ(tree.GetNodeChildrenCount(0), 0u);
  // Inner lists use entries as well: the root, two lists and two numbers again make five.
  char nested[] = "[[1], [2]]";
  EXPECT_FALSE(tree.CreateFromJsonString(nested, -1, false, false));
}

TEST_F(Tree, InSituRewritesTheTextAndLengthBoundsIt) {
  char json[] = R"({"s": "a\tb\u0041"} trailing text)";
  // 19 characters reach up to and including the closing brace, so the words after it are not part
  // of the document.
  ASSERT_TRUE(tree.CreateFromJsonString(json, 19, false, false));
  // The ten characters between the quotes decode to four, so the result fits in the place of the
  // escaped text.
  EXPECT_STREQ(tree.GetNodeValueString(0, "s"), "a\tbA");
  EXPECT_GE(tree.GetNodeValueString(0, "s"), json);
  EXPECT_LT(tree.GetNodeValueString(0, "s"), json + sizeof json) << "the string lies in the text";
  EXPECT_FALSE(tree.CreateFromJsonString(json, -1, false, false)) << "the whole text is not JSON";
  char other[] = R"({"a": 1})";
  // -1 is accepted as a length, but that does not extend to other negative values.
  EXPECT_FALSE(tree.CreateFromJsonString(other, -2, false, false));
  EXPECT_FALSE(tree.CreateFromJsonString(nullptr, -1, false, false));
}

TEST(TreeCopying, WithoutInSituTheTextIsKeptAndStringsUseStringStorage) {
  alignas(16) static uint8_t nodes[4096];
  static uint32_t index[64];
  static char strings[65536];
  const std::string longText(20000, 'z');
  const std::string original = "{\"long\": \"" + longText + "\", \"e\": \"x\\ny\"}";

  TreeContainer withoutStrings;
  // Create accepts copying mode without string storage; it is the parse that fails, and it must
  // leave the text as it was.
  ASSERT_TRUE(withoutStrings.Create(nodes, sizeof nodes, index, 64, nullptr, 0, false, 8));
  std::string copy = original;
  EXPECT_FALSE(withoutStrings.CreateFromJsonString(copy.data(), -1, false, false));
  EXPECT_EQ(copy, original);

  TreeContainer tree;
  // Takes over the node and index storage of withoutStrings, which must not be read from here on.
  ASSERT_TRUE(tree.Create(nodes, sizeof nodes, index, 64, strings, sizeof strings, false, 8));
  long allocations = 0;
  bool parsed = false;
  {
    // The count is taken inside this block, so the copies made before it and the assertions after
    // it stay out of the result.
    TestSupport::Heap::AllocationCounter scope;
    parsed = tree.CreateFromJsonString(copy.data(), -1, false, false);
    allocations = scope.Count();
  }
  ASSERT_TRUE(parsed);
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(copy, original) << "the text is not modified";
  EXPECT_EQ(tree.GetNodeValueString(0, "long"), longText);
  EXPECT_STREQ(tree.GetNodeValueString(0, "e"), "x\ny");
}

TEST(TreeSetup, StorageIsChecked) {
  alignas(16) static uint8_t nodes[10240];
  static uint32_t index[2560];
  static char strings[16];
  TreeContainer tree;
  EXPECT_FALSE(tree.Create(nullptr, 10240, index, 2560, nullptr, 0, true, 8));
  // Three bytes cannot hold a single 4-byte entry.
  EXPECT_FALSE(tree.Create(nodes, 3, index, 2560, nullptr, 0, true, 8));
  EXPECT_FALSE(tree.Create(nodes, sizeof nodes, nullptr, 2560, nullptr, 0, true, 8));
  EXPECT_FALSE(tree.Create(nodes, sizeof nodes, index, 0, nullptr, 0, true, 8));
  // String storage needs its pointer and its size together; either one alone is refused, while
  // leaving out both is accepted below.
  EXPECT_FALSE(tree.Create(nodes, sizeof nodes, index, 2560, strings, 0, true, 8));
  EXPECT_FALSE(tree.Create(nodes, sizeof nodes, index, 2560, nullptr, 16, true, 8));
  // A depth of 0 would not even admit a root list, and 65 is already refused as too deep.
  EXPECT_FALSE(tree.Create(nodes, sizeof nodes, index, 2560, nullptr, 0, true, 0));
  EXPECT_FALSE(tree.Create(nodes, sizeof nodes, index, 2560, nullptr, 0, true, 65));
  char json[] = "{}";
  EXPECT_FALSE(tree.CreateFromJsonString(json, -1, false, false)) << "no storage taken";
  // The size shrinks by one along with the shifted start, so the storage still ends inside the
  // array.
  ASSERT_TRUE(tree.Create(nodes + 1, sizeof nodes - 1, index, 2560, nullptr, 0, true, 8));
  EXPECT_TRUE(tree.CreateFromJsonString(json, -1, false, false)) << "unaligned storage is fine";
}

}  // namespace
