/*
 * Checks String: its null, empty and text states, owned and borrowed storage, edits, random texts,
 * comparison, number formatting and byte form. Texts are mostly compared through View, which goes
 * by length, so embedded NUL bytes count. Where storage matters, AllocationCounter counts
 * allocations and FailingAllocations makes them fail; results are taken inside such a scope and
 * expected after it, because gtest may allocate itself. The random tests turn on the room, a
 * length that Grow sets and FillRandom fills, kept apart from the text's own length.
 */
#include "korvane/string.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "korvane/buffer.h"
#include "korvane/stream_buffer.h"
#include "tests/support/test_heap.h"

namespace {

using Korvane::Collections::Buffer;
using Korvane::Collections::StreamBuffer;
using Korvane::Utils::String;

// A null string gives an empty view and so compares equal to ""; tests that care about the
// difference ask IsNull too.
std::string_view View(const String& s) {
  return {s.GetText(), s.Len()};
}

// Spelled out because std::isalnum follows the C locale and is undefined for a negative char.
bool IsAlphanumeric(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// ---- construction and state ----

TEST(StringState, NullEmptyAndTextAreDistinct) {
  const String byDefault;
  const String fromNullptr(nullptr);
  const String fromNullText(static_cast<const char*>(nullptr), false);
  // Goes over pointers, since a list of String values would test copies instead. Null is not
  // empty, yet Len and GetChar can be asked and answer 0.
  for (const String* s : {&byDefault, &fromNullptr, &fromNullText}) {
    EXPECT_TRUE(s->IsNull());
    EXPECT_FALSE(s->IsEmpty());
    EXPECT_EQ(s->GetText(), nullptr);
    EXPECT_EQ(s->Len(), 0u);
    EXPECT_EQ(s->GetChar(0), '\0');
  }
  const String empty("");
  EXPECT_FALSE(empty.IsNull());
  EXPECT_TRUE(empty.IsEmpty());
  ASSERT_NE(empty.GetText(), nullptr);
  EXPECT_STREQ(empty.GetText(), "");
  // Both have length 0 and still differ, so equality has to look at the null state as well as the
  // bytes.
  EXPECT_FALSE(empty == byDefault);
}

struct ConstructCase {
  const char* text;
  // -1 takes the text up to its NUL, any other value here is the number of bytes to copy.
  int32_t length;
  bool lowerCase;
  const char* expected;
};

class StringConstruct : public ::testing::TestWithParam<ConstructCase> {};

TEST_P(StringConstruct, CopiesTheRequestedPart) {
  const ConstructCase& c = GetParam();
  const String s(c.text, c.length, c.lowerCase);
  EXPECT_EQ(View(s), c.expected);
  // The text ends in a NUL even when only a part was copied: "Hello" with length 3 has it right
  // after "Hel".
  EXPECT_EQ(s.GetText()[s.Len()], '\0');
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StringConstruct,
    ::testing::Values(ConstructCase{"Hello", -1, false, "Hello"},
                      ConstructCase{"Hello", -1, true, "hello"},
                      ConstructCase{"Hello", 3, false, "Hel"},
                      ConstructCase{"HeLLo", 4, true, "hell"}, ConstructCase{"Hello", 0, false, ""},
                      ConstructCase{"A:\\Dir\\X.PDF", -1, true, "a:\\dir\\x.pdf"}));

// The type of the argument decides: `true` asks for lower case, 3 is a length. If `true` were
// taken as a length, the result would be "M".
TEST(StringConstruct, SecondArgumentIsAFlagOrALength) {
  EXPECT_EQ(View(String("MiXeD", true)), "mixed");
  EXPECT_EQ(View(String("MiXeD", false)), "MiXeD");
  EXPECT_EQ(View(String("MiXeD", 3)), "MiX");
  EXPECT_EQ(View(String("MiXeD", -1)), "MiXeD");
}

TEST(StringCopyMove, CopyIsIndependentAndMoveLeavesSourceNull) {
  String original("abc");
  String copy(original);
  ASSERT_TRUE(copy.Add("def"));
  EXPECT_EQ(View(original), "abc");
  EXPECT_EQ(View(copy), "abcdef");
  // The copy has its own storage, so growing one string cannot move or change the other.
  EXPECT_NE(copy.GetText(), original.GetText());

  // The source becomes null, whereas a moved-from std::string is only left in some valid state.
  String moved(std::move(copy));
  EXPECT_EQ(View(moved), "abcdef");
  EXPECT_TRUE(copy.IsNull());  // NOLINT(bugprone-use-after-move): the contract

  String target("something longer than abc");
  // Remembered to show below that "abc" was written into the storage that already held these 25
  // characters.
  const char* storage = target.GetText();
  long allocations = 0;
  {
    // A copy that fits reuses the target's storage: list copies rely on it.
    TestSupport::Heap::AllocationCounter scope;
    target = original;
    allocations = scope.Count();
  }
  EXPECT_EQ(View(target), "abc");
  EXPECT_EQ(target.GetText(), storage);
  EXPECT_EQ(allocations, 0);
  target = String();
  EXPECT_TRUE(target.IsNull());
  target = std::move(moved);
  EXPECT_EQ(View(target), "abcdef");
  EXPECT_TRUE(moved.IsNull());  // NOLINT(bugprone-use-after-move)

  // The reference keeps the compiler from warning about a plain self-assignment. An assignment
  // that emptied its target first would lose the text here.
  String& self = target;
  target = self;
  EXPECT_EQ(View(target), "abcdef");
}

TEST(StringBorrow, UsesTheMemoryGivenAndLeavesItForOwnedStorageToGrow) {
  // "first" takes bytes 0 to 4, its NUL is byte 5 and "second" starts at byte 6, so a write past
  // the borrowed part would show in the second text.
  char block[] = "first\0second";
  String borrowed;
  ASSERT_TRUE(borrowed.Borrow(block, 5));
  EXPECT_EQ(borrowed.GetText(), block);
  EXPECT_EQ(View(borrowed), "first");
  EXPECT_FALSE(borrowed.Borrow(nullptr, 0));
  EXPECT_EQ(View(borrowed), "first") << "a refused borrowing changes nothing";

  // Edits within the length stay in place and never pass its end.
  borrowed.ConvertToLower();
  ASSERT_TRUE(borrowed.Set("FIRST"));
  EXPECT_EQ(borrowed.GetText(), block);
  ASSERT_TRUE(borrowed.Set("abc"));
  // Set("abc") wrote four bytes over "FIRST" and left the others, so the T at byte 4 is still
  // there, followed by the old NUL and "second".
  EXPECT_EQ(std::string(block, 13), std::string("abc\0T\0second", 13));

  // A copy owns its text; a move carries the borrowing.
  String copy(borrowed);
  EXPECT_NE(copy.GetText(), block);
  String moved(std::move(borrowed));
  EXPECT_EQ(moved.GetText(), block);

  // Growing leaves the memory for owned storage and the block as it was.
  ASSERT_TRUE(moved.Add(" and more than fits"));
  // 3 + 19 = 22 characters do not fit in the 5 borrowed ones, so the string changes to storage of
  // its own instead of running on into "second".
  EXPECT_NE(moved.GetText(), block);
  EXPECT_EQ(View(moved), "abc and more than fits");
  EXPECT_STREQ(block + 6, "second");
  long allocations = 0;
  {
    // Borrowing allocates nothing, and letting go frees nothing (the block
    // is on the stack: freeing it would abort the test).
    TestSupport::Heap::AllocationCounter scope;
    String other;
    ASSERT_TRUE(other.Borrow(block + 6, 6));
    other = String();
    allocations = scope.Count();
  }
  EXPECT_EQ(allocations, 0);
  EXPECT_STREQ(block + 6, "second");
}

TEST(StringCopyMove, ArraysAreDefaultConstructedWithoutAllocation) {
  String* array = nullptr;
  long allocations = 0;
  {
    TestSupport::Heap::AllocationCounter scope;
    array = new String[16];
    allocations = scope.Count();
  }
  EXPECT_EQ(allocations, 1);  // the array itself, nothing per element
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(array[i].IsNull());
  // A null element gets its storage with the first Set, and assigning it to another null element
  // works the same way.
  ASSERT_TRUE(array[3].Set("x"));
  array[4] = array[3];
  EXPECT_EQ(View(array[4]), "x");
  delete[] array;
}

// A constructor has no result to answer, so running out of memory shows as a null string; a caller
// who must know has to ask IsNull.
TEST(StringCopyMove, FailedCopyLeavesANullString) {
  const String original("needs storage");
  bool copyIsNull = false;
  {
    TestSupport::Heap::FailingAllocations failing;
    const String copy(original);
    copyIsNull = copy.IsNull();
  }
  EXPECT_TRUE(copyIsNull);
}

// ---- editing ----

TEST(StringEdit, SetReplacesAndNullTextMakesNull) {
  String s("first");
  ASSERT_TRUE(s.Set("second text", 6));
  EXPECT_EQ(View(s), "second");
  ASSERT_TRUE(s.Set(nullptr));
  EXPECT_TRUE(s.IsNull());
  ASSERT_TRUE(s.Set(""));
  EXPECT_TRUE(s.IsEmpty());
  // -2 is neither a length nor the -1 for the whole text. The call is refused and the string stays
  // empty, not null.
  EXPECT_FALSE(s.Set("x", -2));
  EXPECT_TRUE(s.IsEmpty());
}

// The source lies in the string's own storage, so a Set that cleared or freed that first would
// lose it. Characters 4 to 6 become the whole text.
TEST(StringEdit, SetFromItsOwnTextWorks) {
  String s("0123456789");
  ASSERT_TRUE(s.Set(s.GetText() + 4, 3));
  EXPECT_EQ(View(s), "456");
}

// Adding "" succeeds and turns a null string into an empty one, while null text and a null string
// are refused and change nothing.
TEST(StringEdit, AddAppendsAndRefusesNull) {
  String s;
  ASSERT_TRUE(s.Add("ab"));
  EXPECT_FALSE(s.IsNull());
  ASSERT_TRUE(s.Add("cdef", 2));
  ASSERT_TRUE(s.Add(String("!")));
  ASSERT_TRUE(s.AddChar('?'));
  EXPECT_EQ(View(s), "abcd!?");
  EXPECT_FALSE(s.Add(static_cast<const char*>(nullptr)));
  EXPECT_FALSE(s.Add(String()));
  EXPECT_EQ(View(s), "abcd!?");

  String empty;
  ASSERT_TRUE(empty.Add(""));
  EXPECT_TRUE(empty.IsEmpty());
}

// Each round doubles the text, from 2 to 2 * 2^10 = 2048 characters, so the storage has to grow
// while it is also the source. Freeing the old block before copying from it would break the
// pattern of a and b.
TEST(StringEdit, AddToItselfAcrossRegrowth) {
  String s("ab");
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(s.Add(s));
  EXPECT_EQ(s.Len(), 2u << 10);
  for (uint32_t i = 0; i < s.Len(); ++i) ASSERT_EQ(s.GetChar(i), i % 2 == 0 ? 'a' : 'b');
  // The same with a pointer into the middle of the text: one character from index 1, a 'b'.
  ASSERT_TRUE(s.Add(s.GetText() + 1, 1));
  EXPECT_EQ(s.GetChar(s.Len() - 1), 'b');
}

TEST(StringEdit, ManyAddCharKeepTheText) {
  String s;
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    const char c = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(s.AddChar(c));
    expected.push_back(c);
  }
  EXPECT_EQ(View(s), expected);
  // Holds only if the NUL stands right after the 5000 characters and none was left inside from an
  // earlier, shorter text.
  EXPECT_EQ(std::strlen(s.GetText()), expected.size());
}

TEST(StringEdit, FailedAllocationLeavesTextUnchanged) {
  String s("short");
  bool added = true;
  {
    TestSupport::Heap::FailingAllocations failing;
    // Has to be longer than any spare room in the storage of "short"; otherwise no allocation
    // would be needed and none could fail.
    added = s.Add("a text longer than the storage of five characters");
  }
  EXPECT_FALSE(added);
  EXPECT_EQ(View(s), "short");
}

TEST(StringEdit, GetCharBeyondTheEndIsZero) {
  const String s("ab");
  EXPECT_EQ(s.GetChar(0), 'a');
  EXPECT_EQ(s.GetChar(1), 'b');
  EXPECT_EQ(s.GetChar(2), '\0');
  // The largest index also catches a bounds check that adds 1 and wraps around to 0.
  EXPECT_EQ(s.GetChar(0xFFFFFFFFu), '\0');
}

// Bytes above 0x7F stay as they are, since changing single ones would damage UTF-8 text. '[' comes
// right after 'Z' in ASCII and so tests the upper end of the range.
TEST(StringEdit, ConvertToLowerFoldsAsciiOnly) {
  String s("ABC xyz \xC4\xD6 019 [Z]");
  s.ConvertToLower();
  EXPECT_EQ(View(s), "abc xyz \xC4\xD6 019 [z]");
}

// The result is empty and never null, unlike that of Set(nullptr).
TEST(StringEdit, ClearGivesEmptyTextEvenFromNull) {
  String s;
  s.Clear();
  EXPECT_TRUE(s.IsEmpty());
  EXPECT_STREQ(s.GetText(), "");
  String t("abc");
  t.Clear();
  EXPECT_TRUE(t.IsEmpty());
  EXPECT_STREQ(t.GetText(), "");
}

// ---- random texts ----

TEST(StringRandom, GrowThenFillGivesRoomCharactersOfLettersAndDigits) {
  String s;
  // Sets the room only; FillRandom then writes exactly that many characters and the NUL after
  // them.
  ASSERT_TRUE(s.Grow(4096));
  ASSERT_TRUE(s.FillRandom());
  ASSERT_EQ(s.Len(), 4096u);
  EXPECT_EQ(std::strlen(s.GetText()), 4096u);
  bool sawUpper = false, sawLower = false, sawDigit = false;
  for (uint32_t i = 0; i < s.Len(); ++i) {
    const char c = s.GetChar(i);
    ASSERT_TRUE(IsAlphanumeric(c)) << "at " << i;
    sawUpper |= c >= 'A' && c <= 'Z';
    sawLower |= c >= 'a' && c <= 'z';
    sawDigit |= c >= '0' && c <= '9';
  }
  // Chance cannot spoil this: even the digits, 10 of the 62 characters, are missing from 4096
  // draws only with a probability of (52/62)^4096.
  EXPECT_TRUE(sawUpper && sawLower && sawDigit);
}

TEST(StringRandom, EveryCharacterOfTheAlphabetIsEquallyLikely) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  constexpr uint32_t kPerCharacter = 4000;
  String s;
  ASSERT_TRUE(s.Grow(62 * kPerCharacter));
  ASSERT_TRUE(s.FillRandom());
  std::map<char, uint32_t> counts;
  for (uint32_t i = 0; i < s.Len(); ++i) ++counts[s.GetChar(i)];
  // More entries would mean a character outside the alphabet, which the loop below would not
  // notice, as it looks up only the expected ones.
  ASSERT_EQ(counts.size(), kAlphabet.size());
  // Binomial spread: the standard deviation is about 62 here, so +-400 is
  // beyond six of them, while a draw folded modulo 62 from 64 values would
  // make two characters twice as likely.
  for (const char c : kAlphabet) {
    EXPECT_NEAR(counts[c], kPerCharacter, 400.0) << c;
  }
}

// Uses rand() as the witness: seeded alike it repeats its sequence, so the draw after FillRandom
// is `second` only if FillRandom took none in between.
TEST(StringRandom, TextsDoNotRepeatAndTheCRuntimeSequenceIsLeftAlone) {
  std::srand(1234);
  const int first = std::rand();
  const int second = std::rand();
  std::srand(1234);
  // Makes sure that the seed does repeat the sequence, without which the later expectation would
  // prove nothing.
  ASSERT_EQ(std::rand(), first);
  String s;
  ASSERT_TRUE(s.Grow(64));
  ASSERT_TRUE(s.FillRandom());
  const std::string one(View(s));
  EXPECT_EQ(std::rand(), second) << "FillRandom drew from the C runtime's generator";

  // Now the other direction: seeding rand() must not steer the text. Clear keeps the room, so 64
  // characters are drawn again, and two equal texts by chance are out of the question.
  std::srand(1234);
  s.Clear();
  ASSERT_TRUE(s.FillRandom());
  EXPECT_NE(View(s), one) << "the same seed of rand() gave the same text";
}

// The room is a value of its own and not the size of the storage. It stays 50 after Clear, drops
// to 20 although the storage holds more, and rises to 123.
TEST(StringRandom, ClearKeepsTheRoomAndGrowSetsItExactly) {
  String s;
  ASSERT_TRUE(s.Grow(50));
  ASSERT_TRUE(s.FillRandom());
  const std::string first(View(s));
  EXPECT_EQ(first.size(), 50u);

  s.Clear();
  ASSERT_TRUE(s.FillRandom());
  EXPECT_EQ(s.Len(), 50u) << "Clear must keep the room";
  EXPECT_NE(View(s), first);

  s.Clear();
  ASSERT_TRUE(s.Grow(20));
  ASSERT_TRUE(s.FillRandom());
  EXPECT_EQ(s.Len(), 20u) << "Grow sets the room, even below the storage";

  ASSERT_TRUE(s.Grow(123));
  ASSERT_TRUE(s.FillRandom());
  EXPECT_EQ(s.Len(), 123u);
}

TEST(StringRandom, RoomSurvivesSetButNotCopy) {
  String s;
  ASSERT_TRUE(s.Grow(10));
  ASSERT_TRUE(s.Set("abc"));
  // Goes by the room of 10 and not by the three characters of "abc", which are replaced.
  ASSERT_TRUE(s.FillRandom());
  EXPECT_EQ(s.Len(), 10u);

  String copy(s);
  ASSERT_TRUE(copy.FillRandom());
  // The copy took over the text but not the room. With room 0 filling succeeds and gives an empty
  // text.
  EXPECT_TRUE(copy.IsEmpty());

  // A move does take the room along, so the cleared string is filled with 10 characters again.
  String moved(std::move(s));
  moved.Clear();
  ASSERT_TRUE(moved.FillRandom());
  EXPECT_EQ(moved.Len(), 10u);
}

// A room of 0 is no failure: the call succeeds and the null string becomes empty.
TEST(StringRandom, WithoutRoomFillRandomGivesEmptyText) {
  String s;
  ASSERT_TRUE(s.FillRandom());
  EXPECT_TRUE(s.IsEmpty());
}

// The limit is checked before the room is set. FillRandom makes that visible: it goes by the old
// room of 0 and so replaces "keep" with an empty text.
TEST(StringRandom, GrowBeyondTheLimitFails) {
  String s("keep");
  EXPECT_FALSE(s.Grow(String::kMaxLength + 1));
  ASSERT_TRUE(s.FillRandom());
  EXPECT_TRUE(s.IsEmpty()) << "the room stayed 0";
}

// ---- comparison ----

struct CompareCase {
  const char* left;  // null: a null string
  const char* right;
  bool ignoreCase;
  int sign;  // expected sign of Compare
};

class StringCompare : public ::testing::TestWithParam<CompareCase> {};

// Only the sign of Compare is relied on, not its size, so results are cut down to -1, 0 or 1
// first.
int Sign(int v) {
  return (v > 0) - (v < 0);
}

// Each pair is compared as C text and as String, then with the sides swapped, where the sign must
// turn around. Equals has to agree with a Compare of 0.
TEST_P(StringCompare, OrdersAndEquals) {
  const CompareCase& c = GetParam();
  const String left(c.left);
  const String right(c.right);
  EXPECT_EQ(Sign(left.Compare(c.right, c.ignoreCase)), c.sign);
  EXPECT_EQ(Sign(left.Compare(right, c.ignoreCase)), c.sign);
  EXPECT_EQ(Sign(right.Compare(left, c.ignoreCase)), -c.sign);
  EXPECT_EQ(left.Equals(c.right, c.ignoreCase), c.sign == 0);
  EXPECT_EQ(left.Equals(right, c.ignoreCase), c.sign == 0);
}

// Null sorts before everything, the empty string included, and equals only null; a prefix sorts
// before the longer text. '[' is 0x5B, between 'A' (0x41) and 'a' (0x61), so its place before "a"
// when case is ignored shows that letters fold to lower case, not to upper.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringCompare,
    ::testing::Values(CompareCase{".pdf", ".pdf", false, 0}, CompareCase{".pdf", ".pdf", true, 0},
                      CompareCase{".PDF", ".pdf", true, 0}, CompareCase{".PDF", ".pdf", false, -1},
                      CompareCase{"abc", "abd", false, -1}, CompareCase{"abc", "ABD", true, -1},
                      CompareCase{"abc", "ab", false, 1}, CompareCase{"ab", "abc", true, -1},
                      CompareCase{"", "", false, 0}, CompareCase{"", "a", true, -1},
                      CompareCase{nullptr, nullptr, false, 0},
                      CompareCase{nullptr, nullptr, true, 0}, CompareCase{nullptr, "", false, -1},
                      CompareCase{nullptr, "a", true, -1}, CompareCase{"a", nullptr, false, 1},
                      // Bytes compare unsigned and only ASCII letters fold.
                      CompareCase{"\xE4", "a", true, 1}, CompareCase{"\xC4", "\xE4", true, -1},
                      CompareCase{"[", "a", true, -1}, CompareCase{"[", "A", false, 1}));

TEST(StringCompare, EmbeddedBytesCount) {
  // The length of 3 makes the NUL and the "b" part of the text; with -1 it would end after "a".
  const String withNul("a\0b", 3, false);
  const String shorter("a", 1, false);
  EXPECT_GT(withNul.Compare(shorter, false), 0);
  EXPECT_FALSE(withNul == shorter);
  EXPECT_GT(withNul.Compare("a", false), 0);  // a C text ends at its NUL
}

struct ContainsCase {
  const char* haystack;
  const char* needle;
  bool ignoreCase;
  bool expected;
};

class StringContains : public ::testing::TestWithParam<ContainsCase> {};

// Asks both overloads; a null needle reaches the second one as a null String.
TEST_P(StringContains, FindsSubstrings) {
  const ContainsCase& c = GetParam();
  const String haystack(c.haystack);
  EXPECT_EQ(haystack.Contains(c.needle, c.ignoreCase), c.expected);
  EXPECT_EQ(haystack.Contains(String(c.needle), c.ignoreCase), c.expected);
}

// An empty needle is found even in an empty text, while null on either side is never a match. For
// "ab" in "aab" the search has to start again at the second character after failing at the first.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringContains,
    ::testing::Values(
        ContainsCase{"c:\\users\\bob\\documents", "bob", false, true},
        ContainsCase{"c:\\users\\bob\\documents", "BOB", false, false},
        ContainsCase{"c:\\users\\bob\\documents", "BOB", true, true},
        ContainsCase{"abc", "abc", false, true}, ContainsCase{"abc", "c", false, true},
        ContainsCase{"abc", "a", true, true}, ContainsCase{"abc", "abcd", true, false},
        ContainsCase{"aab", "ab", false, true}, ContainsCase{"abc", "", false, true},
        ContainsCase{"", "", true, true}, ContainsCase{"", "a", false, false},
        ContainsCase{nullptr, "", false, false}, ContainsCase{nullptr, "a", true, false},
        ContainsCase{"abc", nullptr, false, false}, ContainsCase{nullptr, nullptr, true, false}));

TEST(StringEquality, OperatorIsExact) {
  EXPECT_TRUE(String("Ab") == String("Ab"));
  EXPECT_FALSE(String("Ab") == String("ab"));
  EXPECT_TRUE(String("Ab") != String("ab"));
  EXPECT_TRUE(String() == String(nullptr));
  EXPECT_FALSE(String() == String(""));
  EXPECT_TRUE(String("") == String(""));
  EXPECT_FALSE(String("a") == String("ab"));
}

// ---- numbers ----

struct IntCase {
  int64_t value;
  // Size of the buffer in bytes, with the closing NUL included.
  uint32_t size;
  uint32_t base;
  // 0 means no padding; any other character fills the text up to size - 1 characters.
  char fill;
  bool fits;
  const char* expected;
};

class StringIntToString : public ::testing::TestWithParam<IntCase> {};

TEST_P(StringIntToString, WritesPaddedText) {
  const IntCase& c = GetParam();
  char buffer[80];
  // Makes a write past the given size visible. The largest size in the table is 66, so
  // buffer[c.size] stays inside the 80 bytes.
  std::memset(buffer, 'X', sizeof buffer);
  EXPECT_EQ(String::IntToString(c.value, buffer, c.size, c.base, c.fill), c.fits);
  // A number that does not fit leaves an empty text, not a cut one that could pass for another
  // number.
  EXPECT_STREQ(buffer, c.expected);
  EXPECT_EQ(buffer[c.size], 'X') << "wrote beyond the given size";
}

// Size 11 holds ten digits and the NUL, so 9999999999 fits and 10000000000 does not. Zeros go
// between sign and digits, blanks before the sign. Bases 1 and 17 are refused. INT64_MIN has no
// positive counterpart in 64 bits, so simply negating it would overflow; in base 2 it needs a
// sign, 64 digits and the NUL, 66 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringIntToString,
    ::testing::Values(
        IntCase{0, 10, 10, 0, true, "0"}, IntCase{123, 10, 10, 0, true, "123"},
        IntCase{612, 11, 10, 0, true, "612"},
        IntCase{1234, 11, 10, '0', true, "0000001234"},  // byte offsets: ten digits
        IntCase{0, 11, 10, '0', true, "0000000000"},
        IntCase{9999999999, 11, 10, '0', true, "9999999999"},
        IntCase{10000000000, 11, 10, '0', false, ""}, IntCase{98, 3, 10, 0, true, "98"},
        IntCase{99, 3, 10, 0, true, "99"}, IntCase{100, 3, 10, 0, false, ""},
        IntCase{-5, 3, 10, 0, true, "-5"}, IntCase{-10, 3, 10, 0, false, ""},
        IntCase{-42, 6, 10, '0', true, "-0042"}, IntCase{-42, 6, 10, ' ', true, "  -42"},
        IntCase{7, 5, 10, ' ', true, "   7"}, IntCase{255, 10, 16, 0, true, "ff"},
        IntCase{255, 9, 2, 0, true, "11111111"}, IntCase{255, 8, 2, 0, false, ""},
        IntCase{-255, 10, 16, '0', true, "-000000ff"}, IntCase{1, 1, 10, 0, false, ""},
        IntCase{5, 10, 1, 0, false, ""}, IntCase{5, 10, 17, 0, false, ""},
        IntCase{INT64_MAX, 20, 10, 0, true, "9223372036854775807"},
        IntCase{INT64_MIN, 21, 10, 0, true, "-9223372036854775808"},
        IntCase{INT64_MIN, 20, 10, 0, false, ""},
        IntCase{INT64_MIN, 66, 2, 0, true,
                "-1000000000000000000000000000000000000000000000000000000000000000"}));

// With size 0 not even the NUL may be written, so the byte stays 'X'; size 1 in the table above is
// enough for the empty text.
TEST(StringIntToString, NullOrEmptyBufferFails) {
  char c = 'X';
  EXPECT_FALSE(String::IntToString(1, nullptr, 10));
  EXPECT_FALSE(String::IntToString(1, &c, 0));
  EXPECT_EQ(c, 'X');
}

// ---- byte form ----

class StringSerialize : public ::testing::Test {
 protected:
  // Takes the length along, because the length words contain NUL bytes that would end a C text.
  static std::string Bytes(const Buffer& buffer) {
    return {reinterpret_cast<const char*>(buffer.GetUnsafePointer(0, 0)), buffer.GetLength()};
  }
  Buffer buffer;
};

TEST_F(StringSerialize, ByteFormIsLengthThenText) {
  ASSERT_TRUE(String("abc").Serialize(buffer));
  ASSERT_TRUE(String().Serialize(buffer));
  ASSERT_TRUE(String("").Serialize(buffer));
  // The length is four bytes, lowest first. Null is written as four FF bytes without text, which
  // keeps it apart from empty with its length of 0: 7 + 4 + 4 = 15 bytes.
  EXPECT_EQ(Bytes(buffer), std::string("\x03\0\0\0abc\xFF\xFF\xFF\xFF\0\0\0\0", 15));
}

TEST_F(StringSerialize, RoundTripsNullEmptyLongAndBinary) {
  // Holds each byte value once, NUL included, so a reader or writer that stops at a NUL or alters
  // a byte is caught.
  std::string binary;
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  std::string longText(300000, 'q');
  const String originals[] = {String(), String(""), String("x"),
                              String(binary.data(), static_cast<int32_t>(binary.size()), false),
                              String(longText.c_str())};
  for (const String& s : originals) ASSERT_TRUE(s.Serialize(buffer));

  StreamBuffer in(buffer, 0, buffer.GetLength(), true);
  for (const String& expected : originals) {
    // Starts with content, so a null or empty result has to replace it and cannot be a leftover.
    String read("previous content");
    ASSERT_TRUE(read.Deserialize(in));
    EXPECT_TRUE(read == expected);
    EXPECT_EQ(read.IsNull(), expected.IsNull());
  }
  // Each read took exactly its own bytes, or the next would have started in the wrong place. One
  // read more finds no length word, fails and changes nothing.
  EXPECT_EQ(in.Remaining(), 0u);
  String past("unchanged");
  EXPECT_FALSE(past.Deserialize(in));
  EXPECT_EQ(View(past), "unchanged");
}

struct RejectCase {
  const char* name;
  std::string bytes;
};

class StringDeserializeRejects : public ::testing::TestWithParam<RejectCase> {};

// The length word has to be checked against the maximum and the bytes that are left before any
// storage is requested, so a few bad bytes cannot cause a huge allocation.
TEST_P(StringDeserializeRejects, WithoutAllocationOrChange) {
  const std::string& bytes = GetParam().bytes;
  StreamBuffer in(bytes.data(), static_cast<uint32_t>(bytes.size()));
  String s("unchanged");
  bool read = true;
  long allocations = 0;
  {
    TestSupport::Heap::AllocationCounter scope;
    read = s.Deserialize(in);
    allocations = scope.Count();
  }
  EXPECT_FALSE(read);
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(View(s), "unchanged");
  // The length word counts as unread too, so after a refusal the stream stands where it was.
  EXPECT_EQ(in.Position(), 0u);
}

// Lowest byte first whatever the byte order of the machine, as in the byte form: 10 becomes 0A 00
// 00 00.
std::string LengthWord(uint32_t n) {
  return {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
          static_cast<char>(n >> 24)};
}

// 0x1900000 is the maximum itself and is refused only because just three bytes follow; 0x1900001
// is one too many. 0xFFFFFFFE is the largest value that is not the mark for null. The names end up
// in the test names, where gtest allows only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringDeserializeRejects,
    ::testing::Values(RejectCase{"Empty", ""},
                      RejectCase{"PartialLength", std::string("\x03\0", 2)},
                      RejectCase{"TruncatedText", LengthWord(10) + "abcde"},
                      RejectCase{"OneByteShort", LengthWord(3) + "ab"},
                      RejectCase{"AboveMaximum", LengthWord(0x1900001) + "abc"},
                      RejectCase{"MaximumButTruncated", LengthWord(0x1900000) + "abc"},
                      RejectCase{"Huge", LengthWord(0xFFFFFFFE)}),
    [](const ::testing::TestParamInfo<RejectCase>& test) { return test.param.name; });

TEST_F(StringSerialize, FullBufferRefusesAndStaysUnchanged) {
  uint8_t area[6];
  ASSERT_TRUE(buffer.CreateFromExistingBuffer(area, sizeof area, false, false, sizeof area, 100,
                                              false, Korvane::Collections::GrowType::kPercent));
  ASSERT_TRUE(String("a").Serialize(buffer));
  EXPECT_FALSE(String("b").Serialize(buffer));  // the length fits, the text does not
  EXPECT_EQ(buffer.GetLength(), 5u);
  EXPECT_FALSE(String().Serialize(buffer));
  // Still the 4 + 1 bytes of "a": the refused calls left no part of a length word behind.
  EXPECT_EQ(Bytes(buffer), std::string("\x01\0\0\0a", 5));
}

}  // namespace
