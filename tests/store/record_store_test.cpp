// The store's lifecycle: Open and its checks, Release, Close, Save, Clear and
// growth.
#include "store/record_store.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/store/store_inspection.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_heap.h"

namespace {

using namespace StoreTesting;
namespace Flags = Korvane::Collections::DB::StoreFlags;
using Korvane::Log::kError;
using Korvane::Log::kWarning;
using Levels = std::vector<uint32_t>;

// The decoy registry's parameters.
constexpr uint32_t kEngineFlags = 0x1A01;

// The defaults open successfully, so a test names only the fields it changes. Designated
// initializers must follow the order of declaration, which matters when fields are added or moved.
struct OpenArgs {
  const char* path = nullptr;
  uint32_t initialCapacity = 10;
  uint32_t maxRecords = 1000;
  // A percentage of the capacity when growthMode is 1, a number of records when it is 0.
  uint32_t growth = 100;
  uint32_t flags = kEngineFlags;
  uint32_t growthMode = 1;
  uint32_t reserved = 0xFFFFFFFFu;
  Korvane::Collections::DB::StoreExtension* extension = nullptr;
};

bool OpenWith(RecordStore& store, const OpenArgs& a) {
  return store.Open(a.path, a.initialCapacity, a.maxRecords, a.growth, a.flags, 3, 0, a.extension,
                    a.growthMode, a.reserved, nullptr);
}

// Key(0) is (7, 0) and not the all-zero key that unused nodes carry, so a record can't be mistaken
// for an empty node.
UInt128 Key(uint64_t i) {
  return UInt128(i * 0x100000001B3ull + 7, i);
}

class RecordStoreTest : public ::testing::Test {
 protected:
  // Runs even after a failed ASSERT, so an allocation failure armed by one test can't reach the
  // next.
  void TearDown() override { TestSupport::Heap::FailAllocation(0); }

  // The state shared by a new store, a refused Open and a finished Close or Release: no arrays, no
  // mutex, empty lists and no path.
  void ExpectClosed(const RecordStore& s) {
    EXPECT_FALSE(s.IsOpen());
    EXPECT_FALSE(Peer::HasArrays(s));
    EXPECT_FALSE(Peer::HasMutex(s));
    EXPECT_EQ(Peer::Head(s), kNoNode);
    EXPECT_EQ(Peer::Tail(s), kNoNode);
    EXPECT_EQ(Peer::FreeHead(s), kNoNode);
    EXPECT_EQ(s.Count(), 0u);
    EXPECT_EQ(s.Capacity(), 0u);
    EXPECT_STREQ(Peer::Path(s), "");
  }

  TestSupport::LogCapture log;
  RecordStore store;
};

TEST_F(RecordStoreTest, NewStoreIsClosedAndRefusesOperationsWithWarnings) {
  ExpectClosed(store);
  StringList value = ListOf({"a"});
  EXPECT_FALSE(store.Get(Key(1), value));
  EXPECT_FALSE(store.Set(Key(1), value, true));
  EXPECT_FALSE(store.Enumerate([](unsigned, UInt128, const StringList&, void*) { return true; },
                               nullptr, false));
  EXPECT_FALSE(store.Clear());
  EXPECT_EQ(log.Levels(), (Levels{kWarning, kWarning, kWarning, kWarning}));
  log.Clear();
  // Save differs from the other operations on a closed store: it returns false without logging.
  EXPECT_FALSE(store.Save());
  EXPECT_TRUE(log.Records().empty());
  EXPECT_EQ(TextsOf(value), Texts{"a"});
}

struct OpenRefusal {
  const char* name;
  OpenArgs args;
  // The expected levels in the order logged. warningArgs is compared with the last record alone,
  // both in number and in value.
  Levels levels;
  std::vector<uint64_t> warningArgs;  // arguments of the last record
};

TEST_F(RecordStoreTest, OpenRefusesBadParametersInOrder) {
  // Each row breaks as few rules as it can. The "max 0" row also sets the initial capacity to 0,
  // because the default of 10 would exceed the maximum and break a second rule. Flags without
  // exactly one strategy bit log an error first and then a warning that carries the flags.
  const std::vector<OpenRefusal> cases = {
      {"growth 0", {.growth = 0}, {kWarning}, {}},
      // growth is tested first: max 0 with growth 0 reports growth.
      {"growth 0 and max 0", {.initialCapacity = 0, .maxRecords = 0, .growth = 0}, {kWarning}, {}},
      {"initial above max", {.initialCapacity = 11, .maxRecords = 10}, {kWarning}, {11, 10}},
      {"max 0", {.initialCapacity = 0, .maxRecords = 0}, {kWarning}, {}},
      {"reserved 0", {.reserved = 0}, {kWarning}, {}},
      {"extension required", {.flags = kEngineFlags | Flags::RequireExtension}, {kWarning}, {}},
      {"no strategy bit", {.flags = 0x1A00}, {kError, kWarning}, {0x1A00}},
      {"two strategy bits", {.flags = 0x1A03}, {kError, kWarning}, {0x1A03}},
  };
  for (const OpenRefusal& c : cases) {
    SCOPED_TRACE(c.name);
    log.Clear();
    EXPECT_FALSE(OpenWith(store, c.args));
    const auto records = log.Records();
    EXPECT_EQ(log.Levels(), c.levels);
    ASSERT_FALSE(records.empty());
    ASSERT_EQ(records.back().args.size(), c.warningArgs.size());
    for (size_t i = 0; i < c.warningArgs.size(); ++i) {
      EXPECT_EQ(records.back().Number(i), c.warningArgs[i]);
    }
    // The refused store must be closed again, which also lets the next case use the same object.
    ExpectClosed(store);
  }
}

TEST_F(RecordStoreTest, PathOf190CharactersIsKeptAnd191Fail) {
  const std::string longest(190, 'p');
  const std::string tooLong(191, 'p');
  // NoLoadOnOpen keeps this about the length of the path, without looking for a file of that name.
  // Release follows instead of Close, which would try to save there.
  ASSERT_TRUE(
      OpenWith(store, {.path = longest.c_str(), .flags = kEngineFlags | Flags::NoLoadOnOpen}));
  EXPECT_EQ(std::string(Peer::Path(store)), longest);
  store.Release();
  log.Clear();
  EXPECT_FALSE(OpenWith(store, {.path = tooLong.c_str()}));
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, kWarning);
  ASSERT_EQ(records[0].args.size(), 2u);
  EXPECT_EQ(records[0].Number(0), 191u);
  EXPECT_EQ(records[0].args[1].text, tooLong);
  ExpectClosed(store);
}

TEST_F(RecordStoreTest, OpenSetsUpAnEmptyStoreWithEveryNodeFree) {
  ASSERT_TRUE(OpenWith(store, {}));
  EXPECT_TRUE(store.IsOpen());
  EXPECT_EQ(Peer::ValueSize(store), 48u);
  EXPECT_EQ(store.Capacity(), 10u);
  EXPECT_EQ(store.MaxRecords(), 1000u);
  EXPECT_TRUE(Peer::HasMutex(store));
  // Free nodes are handed out from the front of this list, so a new store fills its nodes in index
  // order.
  EXPECT_EQ(Peer::FreeList(store), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  for (uint32_t i = 0; i < 10; ++i) {
    // No value slot is assigned until a node is first used; until then the offset holds the
    // kNoNode marker.
    EXPECT_EQ(Peer::Node(store, i).valueOffset, kNoNode);
    EXPECT_EQ(Peer::Node(store, i).key, UInt128());
  }
  EXPECT_EQ(Peer::CheckInvariants(store), "");
  EXPECT_TRUE(log.Records().empty());
}

TEST_F(RecordStoreTest, SecondOpenFailsWithoutLogAndChangesNothing) {
  ASSERT_TRUE(OpenWith(store, {}));
  ASSERT_TRUE(store.Set(Key(1), ListOf({"x"}), false));
  log.Clear();
  // Unlike a bad parameter, a second Open is refused silently. The arguments differ from the first
  // ones, so any that were taken over would show in the capacity or the maximum.
  EXPECT_FALSE(OpenWith(store, {.initialCapacity = 3, .maxRecords = 5}));
  EXPECT_TRUE(log.Records().empty());
  EXPECT_EQ(store.Capacity(), 10u);
  EXPECT_EQ(store.MaxRecords(), 1000u);
  StringList out;
  EXPECT_TRUE(store.Get(Key(1), out));
}

TEST_F(RecordStoreTest, StoreWithoutUseMutexHasNoMutex) {
  // The strategy bit is the only flag here, so operations have to work without any mutex.
  ASSERT_TRUE(OpenWith(store, {.flags = Flags::SearchBinary}));
  EXPECT_FALSE(Peer::HasMutex(store));
  EXPECT_TRUE(store.Set(Key(1), ListOf({"x"}), false));
}

TEST_F(RecordStoreTest, EngineStoreGrowsByDoublingToOneThousandThenEvictsTheOldest) {
  ASSERT_TRUE(OpenWith(store, {}));
  std::vector<uint32_t> capacities = {store.Capacity()};
  for (uint64_t i = 0; i < 1000; ++i) {
    ASSERT_TRUE(store.Set(Key(i), ListOf({"c:\\d\\" + std::to_string(i)}), false));
    if (store.Capacity() != capacities.back()) capacities.push_back(store.Capacity());
  }
  // Growth of 100 percent doubles the capacity each time; the step from 640 would give 1280 and is
  // cut to the maximum of 1000. The next Set can't grow the store, so it evicts Key(0).
  EXPECT_EQ(capacities, (std::vector<uint32_t>{10, 20, 40, 80, 160, 320, 640, 1000}));
  EXPECT_EQ(store.Count(), 1000u);
  ASSERT_TRUE(store.Set(Key(1000), ListOf({"newest"}), false));
  EXPECT_EQ(store.Count(), 1000u);
  EXPECT_EQ(store.Capacity(), 1000u);
  StringList out;
  EXPECT_FALSE(store.Get(Key(0), out));
  EXPECT_TRUE(store.Get(Key(1), out));
  EXPECT_TRUE(store.Get(Key(1000), out));
  EXPECT_EQ(TextsOf(out), Texts{"newest"});
  EXPECT_EQ(Peer::CheckInvariants(store), "");
}

struct FirstGrowth {
  uint32_t growthMode, growth, maxRecords, expectedCapacity;
};

// With capacity 0 a percentage has nothing to build on. The mode 1 rows expect growth / 100
// rounded down, at least 1 and at most maxRecords: 350 gives 3, 37 gives 0 and so 1, and 5000
// gives 50, cut to 4. Mode 0 adds growth itself, so 7 gives 7 and 50 is cut to 10.
TEST_F(RecordStoreTest, FirstSetOfAnEmptyStoreGrowsByThePolicy) {
  const std::vector<FirstGrowth> cases = {
      {1, 100, 10, 1}, {1, 350, 10, 3}, {1, 37, 10, 1}, {1, 5000, 4, 4},
      {0, 7, 10, 7},   {0, 50, 10, 10}, {0, 1, 10, 1},
  };
  for (const FirstGrowth& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.growthMode << " growth " << c.growth);
    // A new store for each case, because the rule for capacity 0 applies only to the first growth.
    RecordStore s;
    ASSERT_TRUE(OpenWith(s, {.initialCapacity = 0,
                             .maxRecords = c.maxRecords,
                             .growth = c.growth,
                             .growthMode = c.growthMode}));
    EXPECT_EQ(s.Capacity(), 0u);
    ASSERT_TRUE(s.Set(Key(1), ListOf({"a"}), false));
    EXPECT_EQ(s.Capacity(), c.expectedCapacity);
    EXPECT_EQ(Peer::CheckInvariants(s), "");
  }
}

TEST_F(RecordStoreTest, StoreOpenedAtFullCapacityNeverGrows) {
  ASSERT_TRUE(OpenWith(store, {.initialCapacity = 6, .maxRecords = 6}));
  for (uint64_t i = 0; i < 20; ++i) {
    ASSERT_TRUE(store.Set(Key(i), ListOf({std::to_string(i)}), false));
    ASSERT_EQ(store.Capacity(), 6u);
  }
  EXPECT_EQ(store.Count(), 6u);
  // 20 records pass through 6 places, so the first 14 are evicted and keys 14 to 19 remain in the
  // order written.
  EXPECT_EQ(Peer::KeysOldestFirst(store),
            (std::vector<UInt128>{Key(14), Key(15), Key(16), Key(17), Key(18), Key(19)}));
}

TEST_F(RecordStoreTest, GrowRefusalsAndClamping) {
  ASSERT_TRUE(OpenWith(store, {.initialCapacity = 2, .maxRecords = 8, .growth = 100}));
  EXPECT_TRUE(Peer::Grow(store, 2, false));  // already there
  log.Clear();
  // A requested capacity above the maximum is refused and nothing changes, whereas growth by
  // policy is cut to the maximum.
  EXPECT_FALSE(Peer::Grow(store, 9, false));
  EXPECT_EQ(log.Levels(), Levels{kWarning});
  EXPECT_EQ(store.Capacity(), 2u);
  EXPECT_TRUE(Peer::Grow(store, 5, false));
  EXPECT_EQ(store.Capacity(), 5u);
  EXPECT_TRUE(Peer::Grow(store, RecordStore::kGrowByPolicy, true));  // 5 + 5, cut to 8
  EXPECT_EQ(store.Capacity(), 8u);
  log.Clear();
  // At the maximum no growth is left, so the policy fails with a warning that names the capacity,
  // 8.
  EXPECT_FALSE(Peer::Grow(store, RecordStore::kGrowByPolicy, true));
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, kWarning);
  EXPECT_EQ(records[0].Number(0), 8u);
  EXPECT_EQ(Peer::FreeList(store), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(Peer::CheckInvariants(store), "");
}

TEST_F(RecordStoreTest, GrowthAppendsNewNodesToTheFreeListAndKeepsValues) {
  ASSERT_TRUE(OpenWith(store, {.initialCapacity = 3, .maxRecords = 100, .growth = 100}));
  ASSERT_TRUE(store.Set(Key(1), ListOf({"one"}), false));
  ASSERT_TRUE(Peer::Grow(store, 6, false));
  // Key(1) occupies node 0. The new nodes 3 to 5 go behind the free nodes 1 and 2, so the order of
  // use stays that of the indexes.
  EXPECT_EQ(Peer::FreeList(store), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
  // Keys 2 to 6 use up the five free nodes; Key(7) finds none and doubles the capacity from 6 to
  // 12. Key(1) must survive both moves of the arrays.
  for (uint64_t i = 2; i <= 7; ++i)
    ASSERT_TRUE(store.Set(Key(i), ListOf({std::to_string(i)}), false));
  EXPECT_EQ(store.Capacity(), 12u);
  StringList out;
  ASSERT_TRUE(store.Get(Key(1), out));
  EXPECT_EQ(TextsOf(out), Texts{"one"});
  ASSERT_TRUE(store.Get(Key(7), out));
  EXPECT_EQ(TextsOf(out), Texts{"7"});
  EXPECT_EQ(Peer::CheckInvariants(store), "");
}

TEST_F(RecordStoreTest, ClearKeepsSlotsForReuseAndRestoresFreeListOrder) {
  ASSERT_TRUE(OpenWith(store, {.initialCapacity = 4, .maxRecords = 4}));
  // Six records in four places evict twice and reuse nodes 0 and 1, so the age order starts at
  // node 2. Clear must still rebuild the free list from node 0.
  for (uint64_t i = 0; i < 6; ++i) ASSERT_TRUE(store.Set(Key(i), ListOf({"v"}), false));
  ASSERT_TRUE(store.Clear());
  EXPECT_EQ(store.Count(), 0u);
  EXPECT_EQ(Peer::Head(store), kNoNode);
  EXPECT_EQ(Peer::FreeList(store), (std::vector<uint32_t>{0, 1, 2, 3}));
  // Clear leaves each node its 48-byte value slot, here at offsets 0, 48, 96 and 144, so a later
  // Set needs no new one.
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(Peer::Node(store, i).valueOffset, 48u * i);
  StringList out;
  EXPECT_FALSE(store.Get(Key(5), out));
  // Reusing a constructed slot allocates only what the strings need.
  const StringList value = ListOf({"reused"});
  // Read after the value has been built, so that the allocations of the list itself are not
  // counted.
  const uint64_t before = TestSupport::Heap::Allocations();
  ASSERT_TRUE(store.Set(Key(9), value, false));
  EXPECT_LE(TestSupport::Heap::Allocations() - before, 1u);  // at most the text's storage
  EXPECT_EQ(Peer::Head(store), 0u);
  EXPECT_EQ(Peer::CheckInvariants(store), "");
}

TEST_F(RecordStoreTest, ClearOfAnEmptyStoreSucceedsAndOfAClosedStoreWarns) {
  ASSERT_TRUE(OpenWith(store, {}));
  EXPECT_TRUE(store.Clear());
  EXPECT_TRUE(log.Records().empty());
  store.Release();
  EXPECT_FALSE(store.Clear());
  EXPECT_EQ(log.Levels(), Levels{kWarning});
}

TEST_F(RecordStoreTest, CloseAndReleaseFreeEverythingAndAllowReopening) {
  for (uint32_t flags : {kEngineFlags, kEngineFlags | Flags::NoSaveOnClose}) {
    SCOPED_TRACE(flags);
    const uint64_t before = TestSupport::Heap::Outstanding();
    // Starting at capacity 0 and writing 60 records into at most 50 places makes the memory check
    // cover growth and ten evictions as well. With no path, the save that Close makes has no file
    // to write.
    ASSERT_TRUE(OpenWith(store, {.initialCapacity = 0, .maxRecords = 50, .flags = flags}));
    for (uint64_t i = 0; i < 60; ++i) {
      ASSERT_TRUE(store.Set(Key(i), ListOf({"a", "b", std::string(100, 'c')}), false));
    }
    store.Close();
    ExpectClosed(store);
    EXPECT_EQ(TestSupport::Heap::Outstanding(), before);
  }
  EXPECT_TRUE(log.Records().empty());
}

TEST_F(RecordStoreTest, SaveOfAnOpenStoreWithoutPathSucceeds) {
  ASSERT_TRUE(OpenWith(store, {}));
  // A missing path is no failure for an open store, while a closed store returns false from the
  // same call.
  EXPECT_TRUE(store.Save());
  EXPECT_TRUE(store.IsOpen());
}

TEST_F(RecordStoreTest, OpenWithAPathAndNoFileStartsEmpty) {
  ASSERT_TRUE(OpenWith(store, {.path = "/nonexistent-folder/decoy.db"}));
  EXPECT_EQ(store.Count(), 0u);
  EXPECT_STREQ(Peer::Path(store), "/nonexistent-folder/decoy.db");
  // Close would try to save into a folder that does not exist.
  store.Release();
}

TEST_F(RecordStoreTest, CreateSearchInterfaceMakesBinarySearchAndRefusesOtherValues) {
  auto* binary = RecordStore::CreateSearchInterface(0x1A01);
  ASSERT_NE(binary, nullptr);
  EXPECT_NE(dynamic_cast<Korvane::Collections::DB::Base::BinarySearch*>(binary), nullptr);
  EXPECT_EQ(binary->userData, 0u);
  // The caller owns the returned object.
  delete binary;
  // None of these has exactly 1 in its low five bits, as 0x1A01 does: 0x0 has no bit set there and
  // the others have more than one.
  for (uint32_t flags : {0x0u, 0x3u, 0x11u, 0x1Fu}) {
    SCOPED_TRACE(flags);
    log.Clear();
    EXPECT_EQ(RecordStore::CreateSearchInterface(flags), nullptr);
    EXPECT_EQ(log.Levels(), Levels{kError});
  }
  // Makes the next allocation fail. The result is again null, but without the error logged for bad
  // flags, so the log tells the two apart.
  TestSupport::Heap::FailAllocation(1);
  log.Clear();
  EXPECT_EQ(RecordStore::CreateSearchInterface(1), nullptr);
  EXPECT_TRUE(log.Records().empty());
}

}  // namespace
