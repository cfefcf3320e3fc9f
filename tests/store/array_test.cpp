/*
 * Exercises Array with strings, plain entries and pointers, checking count, capacity, flags,
 * stored values and the log output of calls that are refused or fail. A test usually fills a list,
 * clears the captured log, makes the call under test, then reads back the log records and the list
 * to show what changed and what did not. Allocation failures are armed on the shared test heap
 * just before the call, so the position of an allocation inside that call decides which step
 * fails. Log levels are compared in order, because an inner failure is logged before the outer
 * call reports its own.
 */
#include "store/array.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvane/string.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_heap.h"

namespace {

using Korvane::Collections::Array;
using Korvane::Collections::GrowType::kFixedStep;
using Korvane::Collections::GrowType::kPercent;
using Korvane::Log::kError;
using Korvane::Log::kWarning;
using Korvane::Utils::String;
using StringList = Array<String>;

// Marks a link that points nowhere. Being nonzero, it makes a default-constructed Entry
// distinguishable from memory that was merely zeroed.
constexpr uint32_t kNone = 0xFFFFFFFFu;

// An element shaped like a tree entry: a new entry has links none.
struct Entry {
  uint32_t key = 0;
  uint32_t left = kNone;
  uint32_t right = kNone;
  // The EXPECT_EQ checks on whole entries need this comparison, which covers the key and both
  // links.
  bool operator==(const Entry&) const = default;
};

String Text(int i) {
  return String(("path-" + std::to_string(i)).c_str());
}

// Returns void because ASSERT_TRUE needs it. A failed Add ends Fill only, not the calling test, so
// later checks in the caller still run.
void Fill(StringList& list, int n) {
  for (int i = 0; i < n; ++i) ASSERT_TRUE(list.Add(Text(i)));
}

// Reads the list through Get, so every comparison also covers its bounds check and copy-out. Uses
// EXPECT rather than ASSERT because the function returns a value. A null string is shown as
// "<null>", which lets a test see that null survived a copy.
std::vector<std::string> Contents(const StringList& list) {
  std::vector<std::string> texts;
  for (uint32_t i = 0; i < list.Count(); ++i) {
    String s;
    EXPECT_TRUE(list.Get(i, s));
    texts.emplace_back(s.IsNull() ? "<null>" : s.GetText());
  }
  return texts;
}

// GoogleTest builds a new fixture for each test, so each starts with its own log capture. The
// heap's failure setting is static and outlives the fixture, hence the reset in TearDown.
class ArrayTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ended the test early, so a failure that was armed but not reached
  // cannot hit an allocation of the next test.
  void TearDown() override { TestSupport::Heap::FailAllocation(0); }
  TestSupport::LogCapture log;
};

TEST_F(ArrayTest, DefaultListIsEmptyValidOwnedAndLocked) {
  StringList list;
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(list.Capacity(), 0u);
  EXPECT_EQ(list.Max(), 256u);
  // The value is made of the percent type bit 0x80000000, the owned bit 0x10000000 and the growth
  // parameter 0x96, which is 150. Owned is already set although nothing has been stored yet.
  EXPECT_EQ(list.Flags(), 0x90000096u);
  EXPECT_TRUE(list.IsValid());
  EXPECT_TRUE(list.HasMutex());
  // A record value slot of the store is 48 bytes.
  EXPECT_LE(sizeof(StringList), 48u);
}

// The percentage gives the step that is added, not the new size: 5 grows by floor(7.5) = 7 to 12,
// and 75 by floor(112.5) = 112 to 187. From 187 the step of 280 would give 467, so the maximum of
// 256 applies. From 0 the step would be 0, and counting it as 1 is what lets an empty list start.
TEST_F(ArrayTest, GrowsByOneHundredFiftyPercentUpTo256) {
  StringList list;
  // floor(1.5 * c) steps, a step of 0 counting as 1, capped at the maximum.
  const std::vector<uint32_t> expected = {1, 2, 5, 12, 30, 75, 187, 256};
  std::vector<uint32_t> seen;
  for (int i = 0; i < 256; ++i) {
    ASSERT_TRUE(list.Add(Text(i)));
    // Records a capacity only when it differs from the last one seen, which reduces 256 additions
    // to the sequence of growth steps.
    if (seen.empty() || seen.back() != list.Capacity()) seen.push_back(list.Capacity());
  }
  EXPECT_EQ(seen, expected);
  // Growth keeps the type bit and the parameter and sets the owned bit.
  EXPECT_EQ(list.Flags(), 0x90000096u);
}

// Two layers report the same refusal: first a warning that carries the maximum, then the error for
// the Add that could not be done. The strings already stored must survive, so both ends of the
// list are checked.
TEST_F(ArrayTest, The257thStringFailsWithWarningThenErrorAndKeeps256) {
  StringList list;
  Fill(list, 256);
  log.Clear();
  EXPECT_FALSE(list.Add(String("one too many")));
  EXPECT_EQ(log.Levels(), (std::vector<uint32_t>{kWarning, kError}));
  EXPECT_EQ(log.Records()[0].Number(0), 256u);  // the warning carries max
  ASSERT_EQ(list.Count(), 256u);
  const std::vector<std::string> texts = Contents(list);
  EXPECT_EQ(texts.front(), "path-0");
  EXPECT_EQ(texts.back(), "path-255");
}

// Passing an lvalue must leave the caller's string intact, while an rvalue gives up its text and
// is null afterwards. Callers must not expect to read a string again after moving it in.
TEST_F(ArrayTest, AddMovesRvaluesAndCopiesLvalues) {
  StringList list;
  String kept("kept");
  String moved("moved");
  ASSERT_TRUE(list.Add(kept));
  ASSERT_TRUE(list.Add(std::move(moved)));
  EXPECT_STREQ(kept.GetText(), "kept");
  EXPECT_TRUE(moved.IsNull());
  EXPECT_EQ(Contents(list), (std::vector<std::string>{"kept", "moved"}));
}

TEST_F(ArrayTest, GetBeyondCountWarnsWithIndexAndCountAndLeavesOutput) {
  StringList list;
  Fill(list, 3);
  // The starting text shows whether a refused Get writes to its output parameter.
  String out("untouched");
  EXPECT_FALSE(list.Get(3, out));
  EXPECT_STREQ(out.GetText(), "untouched");
  const auto records = log.Records();
  // An ASSERT, because the lines below index records[0] and must not run on an empty vector.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, kWarning);
  EXPECT_EQ(records[0].Number(0), 3u);
  EXPECT_EQ(records[0].Number(1), 3u);
}

// Set accepts positions from 0 up to and including count. With two entries, position 2 would
// append, but 3 would leave a gap and is refused with a warning carrying position 3 and count 2.
TEST_F(ArrayTest, SetReplacesAppendsAtCountAndRefusesBeyond) {
  Array<Entry> entries;
  ASSERT_TRUE(entries.Create(0, 10, 2, true, kFixedStep));
  ASSERT_TRUE(entries.Set(0, Entry{7, 1, 2}));  // position count: appends
  ASSERT_TRUE(entries.Set(1, Entry{8, 3, 4}));
  ASSERT_TRUE(entries.Set(0, Entry{9, 5, 6}));  // below count: replaces
  EXPECT_EQ(entries.Count(), 2u);
  Entry out;
  ASSERT_TRUE(entries.Get(0, out));
  EXPECT_EQ(out, (Entry{9, 5, 6}));
  log.Clear();
  EXPECT_FALSE(entries.Set(3, Entry{}));
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, kWarning);
  EXPECT_EQ(records[0].Number(0), 3u);
  EXPECT_EQ(records[0].Number(1), 2u);
  EXPECT_EQ(entries.Count(), 2u);
}

// Calling Create on an array in use starts it afresh: the entry added earlier is gone, and
// capacity, flags and mutex follow the new arguments. Capacity becomes exactly the initial size,
// without applying the growth policy.
TEST_F(ArrayTest, CreateInitialisesNewEntriesAndFirstAddGrowsByPolicy) {
  Array<Entry> entries;
  ASSERT_TRUE(entries.Create(0, 100, 4, false, kFixedStep));
  EXPECT_EQ(entries.Capacity(), 0u);
  EXPECT_FALSE(entries.HasMutex());
  EXPECT_EQ(entries.Flags(), 0x10000004u);
  ASSERT_TRUE(entries.Add(Entry{1}));
  EXPECT_EQ(entries.Capacity(), 4u);  // fixed step of 4 from 0

  ASSERT_TRUE(entries.Create(3, 100, 50, true, kPercent));
  EXPECT_EQ(entries.Count(), 0u);
  EXPECT_EQ(entries.Capacity(), 3u);
  // Percent type bit, owned bit and 0x32, the growth parameter 50. The fixed-step array above had
  // no type bit, only the owned bit and its step of 4.
  EXPECT_EQ(entries.Flags(), 0x90000032u);
  EXPECT_TRUE(entries.HasMutex());
  // Room past count holds new entries: append one and look at it.
  ASSERT_TRUE(entries.Set(0, Entry{}));
  // Starts with values that differ from a new entry's, so the comparison fails if Get writes
  // nothing.
  Entry out{5, 5, 5};
  ASSERT_TRUE(entries.Get(0, out));
  EXPECT_EQ(out, Entry{});
}

// One set of rejected Create arguments, with the numbers the warning must carry; an empty args
// means that the record has none.
struct CreateRefusal {
  uint32_t initial, max, growth;
  std::vector<uint64_t> args;
};

TEST_F(ArrayTest, CreateRefusesBadParametersWithWarning) {
  // In turn: a maximum of zero, a growth parameter of zero, and an initial size above the maximum.
  // Only the last one reports its numbers.
  const std::vector<CreateRefusal> cases = {
      {0, 0, 10, {}},
      {0, 10, 0, {}},
      {11, 10, 10, {11, 10}},
  };
  for (const CreateRefusal& c : cases) {
    SCOPED_TRACE(testing::Message() << c.initial << "/" << c.max << "/" << c.growth);
    Array<Entry> entries;
    // Gives the array a capacity of 2 and one entry, so that a Create which released storage
    // before checking its arguments would be noticed.
    ASSERT_TRUE(entries.Create(2, 5, 1, true, kPercent));
    ASSERT_TRUE(entries.Add(Entry{1}));
    log.Clear();
    EXPECT_FALSE(entries.Create(c.initial, c.max, c.growth, true, kPercent));
    const auto records = log.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, kWarning);
    ASSERT_EQ(records[0].args.size(), c.args.size());
    for (size_t i = 0; i < c.args.size(); ++i) EXPECT_EQ(records[0].Number(i), c.args[i]);
    // A refused Create leaves the array as it was.
    EXPECT_EQ(entries.Count(), 1u);
    EXPECT_EQ(entries.Capacity(), 2u);
  }
}

// Unlike refused arguments, a failed allocation does not keep the former state: the array loses
// its mutex and becomes invalid. Callers have to check the result of Create, since later calls
// fail until another Create succeeds.
TEST_F(ArrayTest, CreateAllocationFailureLogsErrorAndLeavesArrayNotSetUp) {
  Array<Entry*> pointers;
  TestSupport::Heap::FailAllocation(1);
  EXPECT_FALSE(pointers.Create(8, 16, 4, true, kPercent));
  EXPECT_TRUE(TestSupport::Heap::FailureHappened());
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, kError);
  EXPECT_EQ(records[0].Number(0), 8u);
  EXPECT_EQ(pointers.Capacity(), 0u);
  EXPECT_FALSE(pointers.HasMutex());
  EXPECT_FALSE(pointers.IsValid());
  log.Clear();
  // On an array that is not set up PopBack logs an error, whereas on a valid empty one it just
  // returns false.
  EXPECT_FALSE(pointers.PopBack());
  EXPECT_EQ(log.Levels(), std::vector<uint32_t>{kError});
  // A later Create sets the array up again.
  ASSERT_TRUE(pointers.Create(1, 16, 4, true, kPercent));
  EXPECT_TRUE(pointers.IsValid());
}

TEST_F(ArrayTest, PopBackDropsTheLastPointerAndRefusesEmptyWithoutLog) {
  Entry a, b;
  Array<Entry*> pointers;
  EXPECT_FALSE(pointers.PopBack());
  EXPECT_TRUE(log.Records().empty());
  ASSERT_TRUE(pointers.Add(&a));
  ASSERT_TRUE(pointers.Add(&b));
  ASSERT_TRUE(pointers.PopBack());
  EXPECT_EQ(pointers.Count(), 1u);
  Entry* last = nullptr;
  ASSERT_TRUE(pointers.Get(0, last));
  EXPECT_EQ(last, &a);
}

// The caller's memory serves as the first storage, and the clear owned bit records that the array
// must not free it. The third Add exceeds its two slots, so the contents move to allocated
// storage: 2 + floor(1.5 * 2) = 5 slots, with the owned bit now set.
TEST_F(ArrayTest, ArrayOnCallerAreaUsesItThenMovesToOwnedStorage) {
  Entry* area[2] = {};
  Entry a, b, c;
  {
    Array<Entry*> spares(area, 2);
    EXPECT_EQ(spares.Capacity(), 2u);
    EXPECT_EQ(spares.Flags() & 0x10000000u, 0u);
    ASSERT_TRUE(spares.Add(&a));
    ASSERT_TRUE(spares.Add(&b));
    EXPECT_EQ(area[0], &a);
    EXPECT_EQ(area[1], &b);
    ASSERT_TRUE(spares.Add(&c));
    EXPECT_EQ(spares.Capacity(), 5u);
    EXPECT_NE(spares.Flags() & 0x10000000u, 0u);
    Entry* out = nullptr;
    // Reads an element added before the move, to show that it was carried over to the new storage.
    ASSERT_TRUE(spares.Get(1, out));
    EXPECT_EQ(out, &b);
  }
}

TEST_F(ArrayTest, GrowAllocationFailureLogsErrorWithSizeAndKeepsContents) {
  StringList list;
  Fill(list, 5);  // capacity 5, the next growth asks for 12
  // Built before the failure is armed, so that the next allocation is one made inside Add.
  const String sixth("sixth");
  log.Clear();
  const uint64_t before = TestSupport::Heap::Outstanding();
  TestSupport::Heap::FailAllocation(1);
  EXPECT_FALSE(list.Add(sixth));
  EXPECT_TRUE(TestSupport::Heap::FailureHappened());
  // Equal counts show that the failed growth left no block behind.
  EXPECT_EQ(TestSupport::Heap::Outstanding(), before);
  // The growth failure with the size it asked for, then the refused Add.
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, kError);
  EXPECT_EQ(records[0].Number(0), 12u);
  EXPECT_EQ(records[1].level, kError);
  EXPECT_EQ(list.Capacity(), 5u);
  EXPECT_EQ(Contents(list),
            (std::vector<std::string>{"path-0", "path-1", "path-2", "path-3", "path-4"}));
}

// Resize never shrinks: a request at or below capacity, even 0, succeeds without touching entries
// or flags. Unchanged flags matter because a real enlargement does alter them.
TEST_F(ArrayTest, ResizeNotAboveCapacityChangesNothing) {
  StringList list;
  Fill(list, 4);  // capacity 5
  for (uint32_t n : {0u, 1u, 4u, 5u}) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(list.Resize(n));
    EXPECT_EQ(list.Capacity(), 5u);
    EXPECT_EQ(list.Count(), 4u);
    EXPECT_EQ(list.Flags(), 0x90000096u);
  }
  EXPECT_TRUE(log.Records().empty());
}

// Capacity becomes exactly the requested 40, not a policy step. Flags go from 0x90000096 to
// 0x10000096: the percent type bit is dropped while the parameter 150 stays.
TEST_F(ArrayTest, ResizeEnlargesKeepsStringsAndLeavesParameterAndOwnedBitOnly) {
  StringList list;
  Fill(list, 3);
  ASSERT_TRUE(list.Resize(40));
  EXPECT_EQ(list.Capacity(), 40u);
  EXPECT_EQ(list.Count(), 3u);
  EXPECT_EQ(list.Flags(), 0x10000096u);
  EXPECT_EQ(Contents(list), (std::vector<std::string>{"path-0", "path-1", "path-2"}));
}

// The level tells the two causes apart: a request above the maximum of 256 is a warning, a failed
// allocation an error. Neither changes the list.
TEST_F(ArrayTest, ResizeRefusals) {
  StringList list;
  Fill(list, 2);
  EXPECT_FALSE(list.Resize(257));
  EXPECT_EQ(log.Levels(), std::vector<uint32_t>{kWarning});
  log.Clear();
  TestSupport::Heap::FailAllocation(1);
  EXPECT_FALSE(list.Resize(100));
  EXPECT_EQ(log.Levels(), std::vector<uint32_t>{kError});
  EXPECT_EQ(list.Capacity(), 2u);
  EXPECT_EQ(list.Count(), 2u);
}

TEST_F(ArrayTest, AssignCopiesStringsIntoAnIndependentList) {
  StringList source;
  Fill(source, 3);
  ASSERT_TRUE(source.Add(String()));  // a null string is copied as null
  StringList destination;
  Fill(destination, 7);
  ASSERT_TRUE(destination.Assign(source));
  EXPECT_EQ(Contents(destination),
            (std::vector<std::string>{"path-0", "path-1", "path-2", "<null>"}));
  // The shorter source keeps the destination's larger capacity.
  EXPECT_EQ(destination.Capacity(), 12u);
  // Changing the source after the copy reveals whether the two lists share elements.
  ASSERT_TRUE(source.Set(0, String("changed")));
  EXPECT_EQ(Contents(destination)[0], "path-0");
}

TEST_F(ArrayTest, AssignRaisesMaxAndTakesGrowthParameter) {
  StringList source;
  ASSERT_TRUE(source.Create(0, 1000, 20, true, kFixedStep));
  // 300 entries are more than the destination's default maximum of 256, so Assign can succeed only
  // by raising that maximum first.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(source.Add(Text(i)));
  StringList destination;
  ASSERT_TRUE(destination.Assign(source));
  EXPECT_EQ(destination.Max(), 1000u);
  EXPECT_EQ(destination.Count(), 300u);
  // The mask keeps the low 24 bits, which hold the growth parameter, and leaves the type and owned
  // bits out of the check.
  EXPECT_EQ(destination.Flags() & 0x00FFFFFFu, 20u);
  // And a destination with the larger max keeps it.
  StringList small;
  Fill(small, 2);
  ASSERT_TRUE(destination.Assign(small));
  EXPECT_EQ(destination.Max(), 1000u);
  EXPECT_EQ(destination.Count(), 2u);
}

TEST_F(ArrayTest, AssignGivesAListWithoutMutexOneWhenTheSourceHasOne) {
  StringList destination;
  ASSERT_TRUE(destination.Create(0, 10, 5, false, kFixedStep));
  ASSERT_FALSE(destination.HasMutex());
  StringList source;
  Fill(source, 2);
  ASSERT_TRUE(destination.Assign(source));
  EXPECT_TRUE(destination.HasMutex());
}

TEST_F(ArrayTest, AssignFailuresLogErrors) {
  StringList source;
  Fill(source, 3);
  {
    // The mutex allocation fails.
    StringList destination;
    // Created without a mutex, so the first allocation Assign makes is the mutex it needs to match
    // the source.
    ASSERT_TRUE(destination.Create(0, 10, 5, false, kFixedStep));
    log.Clear();
    TestSupport::Heap::FailAllocation(1);
    EXPECT_FALSE(destination.Assign(source));
    // The framework reports the mutex allocation, then Assign its failure.
    EXPECT_EQ(log.Levels(), (std::vector<uint32_t>{kError, kError}));
    EXPECT_EQ(destination.Count(), 0u);
  }
  {
    // The storage allocation fails: the resize logs, then Assign does.
    StringList destination;
    log.Clear();
    TestSupport::Heap::FailAllocation(1);
    // This destination has a mutex from its default constructor but no storage, so here the first
    // allocation is the one for the elements.
    EXPECT_FALSE(destination.Assign(source));
    EXPECT_EQ(log.Levels(), (std::vector<uint32_t>{kError, kError}));
    EXPECT_EQ(destination.Count(), 0u);
  }
}

TEST_F(ArrayTest, CopyConstructionCopiesWithItsOwnMutex) {
  StringList source;
  Fill(source, 5);
  StringList copy(source);
  EXPECT_EQ(Contents(copy), Contents(source));
  EXPECT_TRUE(copy.HasMutex());
  EXPECT_EQ(copy.Max(), 256u);
}

// A constructor has no result to return, so the final warning and an empty list are the signs of a
// failed copy. The three levels come from the resize, from Assign and from the constructor, in
// that order. The copy is still valid and can be used.
TEST_F(ArrayTest, CopyConstructionThatCannotCopyWarnsAndStillConstructs) {
  StringList source;
  Fill(source, 5);
  log.Clear();
  // The copy's mutex is the first allocation, its storage the second.
  TestSupport::Heap::FailAllocation(2);
  StringList copy(source);
  EXPECT_TRUE(TestSupport::Heap::FailureHappened());
  EXPECT_EQ(log.Levels(), (std::vector<uint32_t>{kError, kError, kWarning}));
  EXPECT_EQ(copy.Count(), 0u);
  EXPECT_TRUE(copy.IsValid());
}

// Matching is by exact text: the same path in capitals is not found, nor is the path without its
// last letter.
TEST_F(ArrayTest, ContainsComparesExactly) {
  StringList list;
  ASSERT_TRUE(list.Add(String("c:\\docs\\a.txt")));
  ASSERT_TRUE(list.Add(String("")));
  struct Case {
    String probe;
    bool expected;
  };
  const std::vector<Case> cases = {
      {String("c:\\docs\\a.txt"), true},
      {String("C:\\DOCS\\A.TXT"), false},
      {String("c:\\docs\\a.tx"), false},
      {String(""), true},
      {String(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.probe.IsNull() ? "<null>" : c.probe.GetText());
    EXPECT_EQ(list.Contains(c.probe), c.expected);
  }
}

TEST_F(ArrayTest, DestructionFreesEveryBlock) {
  // Taken before either list exists and compared after both are destroyed, so storage replaced
  // during growth, the strings and the mutexes all count.
  const uint64_t before = TestSupport::Heap::Outstanding();
  {
    StringList list;
    Fill(list, 100);
    StringList copy(list);
  }
  EXPECT_EQ(TestSupport::Heap::Outstanding(), before);
}

}  // namespace
