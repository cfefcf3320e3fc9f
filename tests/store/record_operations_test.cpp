// Get, Set (with eviction and choosers) and Enumerate.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "store/record_store.h"
#include "tests/store/store_inspection.h"
#include "tests/support/log_capture.h"

namespace {

using namespace StoreTesting;
namespace Flags = Korvane::Collections::DB::StoreFlags;
using Korvane::Log::kWarning;
using Levels = std::vector<uint32_t>;

// The first word rises with i while the second falls, so sorting by one word gives the reverse of
// sorting by the other. Age order and key order are therefore easy to tell apart.
UInt128 Key(uint64_t i) {
  return UInt128(0x1000 + i * 977, ~i);
}

class RecordOperationsTest : public ::testing::Test {
 protected:
  // A store of `max` records holding keys 0 .. filled - 1, written in order.
  void OpenFilled(uint32_t max, uint32_t filled) {
    // Capacity starts at 0, so the first Set already has to grow the store. A failed ASSERT here
    // leaves only this helper, and the test body would run on.
    ASSERT_TRUE(store.Open(nullptr, 0, max, 100, 0x1A01, 3, 0, nullptr, 1, 1, nullptr));
    for (uint64_t i = 0; i < filled; ++i) {
      ASSERT_TRUE(store.Set(Key(i), ListOf({"v" + std::to_string(i)}), false));
    }
    // Drops what the setup logged, so that tests can compare the whole log with what their own
    // calls produce.
    log.Clear();
  }

  // Get does not change a record's age, so tests may call this between steps without disturbing
  // which record is evicted next. The marker text differs from every value the tests store.
  Texts ValueOf(uint64_t i) {
    StringList out;
    return store.Get(Key(i), out) ? TextsOf(out) : Texts{"<missing>"};
  }

  TestSupport::LogCapture log;
  RecordStore store;
};

TEST_F(RecordOperationsTest, GetOfAMissingKeyLogsNothingAndLeavesTheOutput) {
  OpenFilled(5, 3);
  StringList out = ListOf({"kept", "as is"});
  EXPECT_FALSE(store.Get(Key(7), out));
  EXPECT_EQ(TextsOf(out), (Texts{"kept", "as is"}));
  EXPECT_TRUE(log.Records().empty());
}

TEST_F(RecordOperationsTest, GetCopiesTheValueIntoASeparateList) {
  OpenFilled(5, 0);
  ASSERT_TRUE(store.Set(Key(1), ListOf({"a", "b", "c"}), false));
  // Longer than the stored value on purpose: if Get only overwrote the first three entries, "w"
  // and "q" would remain.
  StringList out = ListOf({"x", "y", "z", "w", "q"});
  ASSERT_TRUE(store.Get(Key(1), out));
  EXPECT_EQ(TextsOf(out), (Texts{"a", "b", "c"}));
  // Changing the copy and then reading the record again shows that the two lists share no text.
  ASSERT_TRUE(out.Set(0, Korvane::Utils::String("changed")));
  EXPECT_EQ(ValueOf(1), (Texts{"a", "b", "c"}));
}

TEST_F(RecordOperationsTest, GetDoesNotMakeARecordNewer) {
  OpenFilled(4, 4);
  EXPECT_EQ(ValueOf(0), Texts{"v0"});
  // The store is full, so this evicts the oldest record. Had the read above made Key(0) newer,
  // Key(1) would have gone instead.
  ASSERT_TRUE(store.Set(Key(10), ListOf({"new"}), false));
  EXPECT_EQ(ValueOf(0), Texts{"<missing>"});
  EXPECT_EQ(store.Count(), 4u);
}

TEST_F(RecordOperationsTest, OverwriteReplacesAndMakesNewestRefusalChangesNothing) {
  OpenFilled(5, 3);
  // Without permission to overwrite, an existing key is refused with one warning, and both its
  // value and its place in the age order stay.
  EXPECT_FALSE(store.Set(Key(0), ListOf({"refused"}), false));
  EXPECT_EQ(log.Levels(), Levels{kWarning});
  EXPECT_EQ(ValueOf(0), Texts{"v0"});
  EXPECT_EQ(Peer::KeysOldestFirst(store), (std::vector<UInt128>{Key(0), Key(1), Key(2)}));
  ASSERT_TRUE(store.Set(Key(0), ListOf({"replaced", "twice"}), true));
  EXPECT_EQ(ValueOf(0), (Texts{"replaced", "twice"}));
  EXPECT_EQ(Peer::KeysOldestFirst(store), (std::vector<UInt128>{Key(1), Key(2), Key(0)}));
  EXPECT_EQ(Peer::CheckInvariants(store), "");
}

TEST_F(RecordOperationsTest, FullStoreWithoutChooserEvictsTheOldestAndReusesItsNode) {
  OpenFilled(3, 3);
  const uint32_t oldestNode = Peer::Head(store);
  ASSERT_TRUE(store.Set(Key(9), ListOf({"nine"}), false));
  EXPECT_EQ(store.Count(), 3u);
  // The node freed by the eviction is taken at once for the new record, so the former head index
  // is now the tail.
  EXPECT_EQ(Peer::Tail(store), oldestNode);
  EXPECT_EQ(ValueOf(0), Texts{"<missing>"});
  EXPECT_EQ(ValueOf(9), Texts{"nine"});
  EXPECT_EQ(Peer::KeysOldestFirst(store), (std::vector<UInt128>{Key(1), Key(2), Key(9)}));
  EXPECT_EQ(Peer::CheckInvariants(store), "");
}

struct ChooserCase {
  const char* name;
  RecordStore::VictimChooser chooser;
  // The i of the Key(i) that must disappear. Ranks count from 1 at the oldest record, so in a
  // freshly filled store rank r is Key(r - 1).
  uint64_t evicted;
};

TEST_F(RecordOperationsTest, ChooserPicksTheVictimOrFallsBackToTheOldest) {
  // A chooser that answers false throughout, or sets stop while answering false, leaves the choice
  // to the default, the oldest record. An answer of true picks the record being shown: rank 3 is
  // Key(2), and both the value v4 and rank == count (5 == 5) are Key(4).
  const std::vector<ChooserCase> cases = {
      {"always false",
       [](const UInt128&, const StringList&, uint32_t, uint32_t, bool&) { return false; }, 0},
      {"stop at rank 2",
       [](const UInt128&, const StringList&, uint32_t rank, uint32_t, bool& stop) {
         stop = rank == 2;
         return false;
       },
       0},
      {"true at rank 3",
       [](const UInt128&, const StringList&, uint32_t rank, uint32_t, bool&) { return rank == 3; },
       2},
      {"true for value v4",
       [](const UInt128&, const StringList& value, uint32_t, uint32_t, bool&) {
         return value.Contains(Korvane::Utils::String("v4"));
       },
       4},
      {"true for the newest",
       [](const UInt128&, const StringList&, uint32_t rank, uint32_t count, bool&) {
         return rank == count;
       },
       4},
  };
  for (const ChooserCase& c : cases) {
    SCOPED_TRACE(c.name);
    // An open store refuses a second Open, so each case has to release the one before.
    store.Release();
    OpenFilled(5, 5);
    ASSERT_TRUE(store.Set(Key(20), ListOf({"new"}), false, c.chooser));
    // Checks all five records, so evicting a second one by mistake fails as well as evicting the
    // wrong one.
    for (uint64_t i = 0; i < 5; ++i) {
      EXPECT_EQ(ValueOf(i) == Texts{"<missing>"}, i == c.evicted) << "record " << i;
    }
    EXPECT_EQ(ValueOf(20), Texts{"new"});
    EXPECT_EQ(Peer::CheckInvariants(store), "");
  }
}

TEST_F(RecordOperationsTest, ChooserSeesEveryCandidateOldestFirstWithRankAndCount) {
  OpenFilled(4, 4);
  ASSERT_TRUE(store.Set(Key(1), ListOf({"v1 again"}), true));  // order now 0, 2, 3, 1
  std::vector<std::pair<UInt128, uint32_t>> seen;
  std::vector<uint32_t> counts;
  ASSERT_TRUE(store.Set(
      Key(8), ListOf({"x"}), false,
      [&](const UInt128& key, const StringList&, uint32_t rank, uint32_t count, bool& stop) {
        EXPECT_FALSE(stop);
        seen.emplace_back(key, rank);
        counts.push_back(count);
        return false;
      }));
  EXPECT_EQ(seen, (std::vector<std::pair<UInt128, uint32_t>>{
                      {Key(0), 1}, {Key(2), 2}, {Key(3), 3}, {Key(1), 4}}));
  // The count is that of the records already stored; the one being added is neither counted nor
  // offered.
  EXPECT_EQ(counts, (std::vector<uint32_t>{4, 4, 4, 4}));
  // The chooser found nothing: the oldest went.
  EXPECT_EQ(ValueOf(0), Texts{"<missing>"});
}

TEST_F(RecordOperationsTest, ChooserIsNotConsultedBelowMaxRecords) {
  OpenFilled(4, 2);
  int calls = 0;
  // The chooser would answer true at once, so calls staying at 0 proves that it was not asked
  // while a place was free: two of four records are in use.
  ASSERT_TRUE(store.Set(Key(3), ListOf({"x"}), false,
                        [&](const UInt128&, const StringList&, uint32_t, uint32_t, bool&) {
                          ++calls;
                          return true;
                        }));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(store.Count(), 3u);
}

TEST_F(RecordOperationsTest, CallbacksAreNotKeptAfterTheCall) {
  OpenFilled(2, 2);
  auto token = std::make_shared<int>(0);
  ASSERT_TRUE(store.Set(
      Key(5), ListOf({"x"}), false,
      [token](const UInt128&, const StringList&, uint32_t, uint32_t, bool&) { return true; }));
  // The callback temporaries are gone when the statement ends, so a count above 1 would mean that
  // the store had kept a copy.
  EXPECT_EQ(token.use_count(), 1);
  ASSERT_TRUE(store.Enumerate([token](unsigned, UInt128, const StringList&, void*) { return true; },
                              nullptr, false));
  EXPECT_EQ(token.use_count(), 1);
}

TEST_F(RecordOperationsTest, EnumerateOfAnEmptyStoreSucceedsWithoutCalls) {
  OpenFilled(3, 0);
  int calls = 0;
  EXPECT_TRUE(store.Enumerate(
      [&](unsigned, UInt128, const StringList&, void*) { return ++calls > 0; }, nullptr, true));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(log.Records().empty());
}

TEST_F(RecordOperationsTest, EnumerateVisitsOldestOrNewestFirst) {
  OpenFilled(5, 3);
  // Overwriting makes Key(0) the newest, so the age order 1, 2, 0 differs from the order in which
  // the keys were first written.
  ASSERT_TRUE(store.Set(Key(0), ListOf({"v0 newest"}), true));
  for (bool newestFirst : {false, true}) {
    SCOPED_TRACE(newestFirst);
    std::vector<std::pair<unsigned, UInt128>> visits;
    std::vector<Texts> values;
    int context = 0;
    ASSERT_TRUE(store.Enumerate(
        [&](unsigned visit, UInt128 key, const StringList& value, void* ctx) {
          EXPECT_EQ(ctx, &context);
          visits.emplace_back(visit, key);
          values.push_back(TextsOf(value));
          return true;
        },
        &context, newestFirst));
    std::vector<std::pair<unsigned, UInt128>> expected = {{0, Key(1)}, {1, Key(2)}, {2, Key(0)}};
    std::vector<Texts> expectedValues = {{"v1"}, {"v2"}, {"v0 newest"}};
    // The visit number counts calls from 0 in both directions. It is not a position in the age
    // order: Key(0) is visit 2 in one direction and visit 0 in the other.
    if (newestFirst) {
      expected = {{0, Key(0)}, {1, Key(2)}, {2, Key(1)}};
      expectedValues = {{"v0 newest"}, {"v2"}, {"v1"}};
    }
    EXPECT_EQ(visits, expected);
    EXPECT_EQ(values, expectedValues);
  }
}

TEST_F(RecordOperationsTest, EnumerateStopsWhenTheCallbackAnswersFalse) {
  OpenFilled(5, 4);
  for (unsigned stopAt : {0u, 2u}) {
    SCOPED_TRACE(stopAt);
    log.Clear();
    unsigned calls = 0;
    // An early stop counts as failure: Enumerate returns false and logs one warning whose first
    // argument is the visit that answered false. Stopping at visit 2 takes three calls.
    EXPECT_FALSE(store.Enumerate(
        [&](unsigned visit, UInt128, const StringList&, void*) {
          ++calls;
          return visit != stopAt;
        },
        nullptr, false));
    EXPECT_EQ(calls, stopAt + 1);
    const auto records = log.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, kWarning);
    EXPECT_EQ(records[0].Number(0), stopAt);
  }
}

TEST_F(RecordOperationsTest, EnumerateWithoutCallbackWarns) {
  OpenFilled(3, 1);
  EXPECT_FALSE(store.Enumerate({}, nullptr, false));
  // Adapting a null function pointer has to end in the same refusal as an empty callback, not in a
  // call through null.
  EXPECT_FALSE(store.Enumerate(RecordStore::AdaptPlainCallback(nullptr), nullptr, false));
  EXPECT_EQ(log.Levels(), (Levels{kWarning, kWarning}));
}

// Filled by RecordPlainKey, which as a plain function cannot capture a local variable. Clear it
// before each use.
std::vector<unsigned> plainKeys;

bool RecordPlainKey(unsigned int visit, unsigned int key, const StringList& value, void* context) {
  plainKeys.push_back(key);
  // A wrong value count or context makes this answer false, which turns the result of Enumerate
  // false and so reaches the test's EXPECT_TRUE.
  return visit < 10 && value.Count() == 1 && context == nullptr;
}

TEST_F(RecordOperationsTest, PlainFunctionReceivesTheKeysLowThirtyTwoBits) {
  OpenFilled(3, 0);
  // FromBytes reads the low bytes first: 78 56 34 12 becomes 0x12345678. In the second key the set
  // upper half of the first word must be dropped, which leaves 1.
  const uint8_t digest[16] = {0x78, 0x56, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x90,
                              1,    2,    3,    4,    5,    6,    7,    8};
  ASSERT_TRUE(store.Set(UInt128::FromBytes(digest), ListOf({"a"}), false));
  ASSERT_TRUE(store.Set(UInt128(0xFFFFFFFF00000001ull, 0), ListOf({"b"}), false));
  plainKeys.clear();
  EXPECT_TRUE(store.Enumerate(RecordStore::AdaptPlainCallback(&RecordPlainKey), nullptr, false));
  EXPECT_EQ(plainKeys, (std::vector<unsigned>{0x12345678u, 1u}));
}

}  // namespace
