// The hash map and HashMapSearch.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "store/hash_map.h"
#include "store/hash_map_search.h"
#include "store/record_store.h"
#include "tests/store/store_inspection.h"
#include "tests/store/strategy_checks.h"
#include "tests/store/strategy_harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_heap.h"

namespace {

using namespace StoreTesting;
using Korvane::Collections::DB::Base::HashMapSearch;
using Korvane::Log::kError;
using Korvane::Log::kWarning;
using StrategyChecks::CheckHashMap;
using StrategyChecks::CheckStrategy;
using StrategyChecks::MapEntries;
using StrategyChecks::StrategyHarness;
using Map = HashMapSearch::Map;
namespace Flags = Korvane::Collections::DB::StoreFlags;

// The lookup comes first because _Insert takes no place of its own to write to: it relies on the
// bucket and slot the preceding Get settled on. A hash already present answers false without an
// insertion.
bool Insert(Map& map, uint64_t hash, uint32_t value) {
  return !map.Get(hash) && map._Insert(hash, value, nullptr);
}

// Eight hashes that all fall into bucket 7 of a 53-bucket map.
std::vector<uint64_t> CollidingHashes(uint32_t n) {
  std::vector<uint64_t> hashes;
  // The term in brackets is multiplied by 53, so the remainder by 53 is 7 whatever j is: j = 0
  // gives 60, j = 1 gives 53000219. By 107, the next size, the first nine leave 60, 16, 79, 35,
  // 98, 54, 10, 73 and 29, so a single rehash parts them.
  for (uint64_t j = 0; j < n; ++j) hashes.push_back(53 * (j * 1000003 + 1) + 7);
  return hashes;
}

class HashMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A capacity of 10 gives 53 buckets, the size CollidingHashes is built for. The tests that
    // name bucket 7 depend on it.
    ASSERT_TRUE(map.Create(10));
    ASSERT_TRUE(map.InitializeLazy());
  }
  // Disarms the heap even when an ASSERT ended the test early, so that an armed failure can't
  // strike in the next test.
  void TearDown() override { TestSupport::Heap::FailAllocation(0); }
  TestSupport::LogCapture log;
  Map map;
};

TEST(HashMapSizeTest, CreatePicksTheSmallestSizeAtLeastTheCapacity) {
  struct Case {
    uint32_t capacity;
    uint32_t buckets;
    uint32_t sizeIndex;
  };
  // The pairs 53/54 and 18049697/18049698 sit on either side of a limit: a capacity equal to a
  // size keeps that size, one more moves to the next, and past the last size the index stays at
  // 31.
  const std::vector<Case> cases = {{0, 53, 0},
                                   {1, 53, 0},
                                   {10, 53, 0},
                                   {53, 53, 0},
                                   {54, 107, 1},
                                   {1000, 1543, 5},
                                   {18049697, 18049697, 31},
                                   // Beyond the table: the largest size.
                                   {18049698, 18049697, 31}};
  for (const Case& c : cases) {
    Map map;
    ASSERT_TRUE(map.Create(c.capacity));
    EXPECT_EQ(map.BucketCount(), c.buckets) << c.capacity;
    EXPECT_EQ(map.SizeIndex(), c.sizeIndex) << c.capacity;
    EXPECT_EQ(map.InitialSizeIndex(), c.sizeIndex) << c.capacity;
  }
}

TEST_F(HashMapTest, FifthEntryEnlargesTheBucket) {
  const std::vector<uint64_t> hashes = CollidingHashes(8);
  for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(Insert(map, hashes[i], i));
  EXPECT_FALSE(map.IsBig(7));
  // Taken after four entries, when the bucket's first slot array is already counted. The
  // difference of 64 is therefore exactly one more slot array, which is how CheckHashMap counts a
  // big bucket too: twice.
  const uint32_t before = map.MemoryUsage();
  ASSERT_TRUE(Insert(map, hashes[4], 4));
  EXPECT_TRUE(map.IsBig(7));
  EXPECT_EQ(map.MemoryUsage(), before + 64);
  EXPECT_EQ(CheckHashMap(map), "");
  // The four entries stored before the enlargement must still be found with their own values, not
  // just the fifth.
  for (uint32_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(map.Get(hashes[i]));
    EXPECT_EQ(map.FoundValue(), i);
  }
}

TEST_F(HashMapTest, NinthEntryInAFullBucketRehashesToTheNextSize) {
  // A fixed seed gives the same hashes on each run. Their values start at 100, so they can't be
  // confused with the values 0 to 8 of the colliding entries.
  std::mt19937_64 random(5);
  std::set<std::pair<uint64_t, uint32_t>> expected;
  for (uint32_t i = 0; i < 30; ++i) {
    const uint64_t hash = random();
    if (hash % 53 == 7) continue;  // keeps bucket 7 for the colliding hashes
    ASSERT_TRUE(Insert(map, hash, 100 + i));
    expected.insert({hash, 100 + i});
  }
  const std::vector<uint64_t> hashes = CollidingHashes(9);
  for (uint32_t i = 0; i < 8; ++i) {
    ASSERT_TRUE(Insert(map, hashes[i], i));
    expected.insert({hashes[i], i});
  }
  // Eight entries fill bucket 7 without a rehash. Checking this here ties the growth below to the
  // ninth entry alone.
  ASSERT_EQ(map.BucketCount(), 53u);
  // The insertion that finds no room has to rehash and still store its entry, so the caller sees a
  // plain success.
  ASSERT_TRUE(Insert(map, hashes[8], 8));
  expected.insert({hashes[8], 8});
  EXPECT_EQ(map.BucketCount(), 107u);
  EXPECT_EQ(map.SizeIndex(), 1u);
  EXPECT_EQ(CheckHashMap(map), "");
  // Comparing whole (hash, value) pairs shows a lost entry as well as one that kept its hash but
  // got another's value. The loop after it goes through Get, which must now pick buckets by 107.
  EXPECT_EQ(MapEntries(map), expected);
  for (const auto& [hash, value] : expected) {
    ASSERT_TRUE(map.Get(hash));
    EXPECT_EQ(map.FoundValue(), value);
  }
}

TEST_F(HashMapTest, FailingAllocationInRehashKeepsTheOldSizeAndEveryEntry) {
  const std::vector<uint64_t> colliding = CollidingHashes(9);
  std::set<std::pair<uint64_t, uint32_t>> expected;
  // A 53-bucket map whose bucket 7 is full, with buckets whose emptied slot
  // arrays the rehash can reuse as spares.
  auto build = [&] {
    // Runs again on a map that may already have grown to 107 buckets, so Create also has to bring
    // it back to 53. The check of BucketCount at the end of the lambda confirms it.
    ASSERT_TRUE(map.Create(10) && map.InitializeLazy());
    for (uint64_t hash : {2ull, 3ull}) {
      ASSERT_TRUE(Insert(map, hash, 0));
      ASSERT_TRUE(map.Get(hash) && map._Delete());
    }
    expected.clear();
    // Seeded inside the lambda, so each rebuild yields the same 40 entries and the allocations of
    // a rehash come in a comparable order from one pass to the next.
    std::mt19937_64 random(9);
    while (expected.size() < 40) {
      const uint64_t hash = random();
      if (hash % 53 == 7) continue;
      // The value is the size of the set before the insertion, and the next line reads the same
      // size, so map and set agree on it: the first entry gets 0, the fortieth 39.
      ASSERT_TRUE(Insert(map, hash, static_cast<uint32_t>(expected.size())));
      expected.insert({hash, static_cast<uint32_t>(expected.size())});
    }
    for (uint32_t i = 0; i < 8; ++i) {
      ASSERT_TRUE(Insert(map, colliding[i], 1000 + i));
      expected.insert({colliding[i], 1000 + i});
    }
    ASSERT_EQ(map.BucketCount(), 53u);
    ASSERT_EQ(CheckHashMap(map), "");
  };
  build();
  bool grewWithoutFailure = false;
  // Each pass lets a later allocation fail, until a rehash completes without meeting the failure;
  // by then each earlier allocation has had its turn. The bound of 200 ends the loop if that never
  // happens, and the check after it then fails.
  for (uint64_t nth = 1; !grewWithoutFailure && nth < 200; ++nth) {
    SCOPED_TRACE(nth);
    TestSupport::Heap::FailAllocation(nth);
    const bool grew = map.ReHash();
    const bool failed = TestSupport::Heap::FailureHappened();
    // Disarmed before the checks, which build sets and strings of their own and must not run into
    // the failure meant for the rehash.
    TestSupport::Heap::FailAllocation(0);
    ASSERT_EQ(CheckHashMap(map), "");
    EXPECT_EQ(MapEntries(map), expected);
    if (!grew) {
      // With no failure injected the rehash has no excuse to refuse. After a refusal the map still
      // has its 53 buckets and its entries, so the next pass uses it as it is, without a rebuild.
      ASSERT_TRUE(failed);
      EXPECT_EQ(map.BucketCount(), 53u);
      EXPECT_EQ(map.SizeIndex(), 0u);
      continue;
    }
    EXPECT_EQ(map.BucketCount(), 107u);
    // Growing despite a failure isn't the end of the search: the failed allocation was one the
    // rehash could do without, and later ones are still untried.
    grewWithoutFailure = !failed;
    // A failure the rehash can do without (the spare list's mutex): start
    // over at the old size to reach the later allocations.
    if (failed) build();
  }
  EXPECT_TRUE(grewWithoutFailure);
  // The ninth colliding entry now finds room.
  ASSERT_TRUE(Insert(map, colliding[8], 9999));
  // The count is still 107, so the entry went into the grown map without a second rehash.
  EXPECT_EQ(map.BucketCount(), 107u);
  EXPECT_EQ(CheckHashMap(map), "");
}

TEST_F(HashMapTest, MapFreesEverythingItAllocated) {
  // Read while the fixture's own map already exists, so its memory is part of the baseline and
  // only what the inner map leaves behind can change the number.
  const uint64_t outstanding = TestSupport::Heap::Outstanding();
  {
    Map other;
    ASSERT_TRUE(other.Create(0) && other.InitializeLazy());
    // Nine colliding hashes force a rehash, so the buckets of the old size have to be freed as
    // well. The odd hashes that follow can't repeat one of them: the only colliding hash below 500
    // is 60, which is even.
    for (uint64_t hash : CollidingHashes(9)) ASSERT_TRUE(Insert(other, hash, 1));
    for (uint64_t hash = 1; hash < 500; hash += 2) ASSERT_TRUE(Insert(other, hash, 2));
    other.Reset();
    // Insert refuses a hash that is present, so these successes also prove that Reset emptied the
    // map. The scope then ends with entries in it, leaving the destructor something to free.
    for (uint64_t hash = 1; hash < 50; hash += 2) ASSERT_TRUE(Insert(other, hash, 3));
  }
  EXPECT_EQ(TestSupport::Heap::Outstanding(), outstanding);
}

TEST_F(HashMapTest, DeleteRefusesEmptyAndImpossibleSlots) {
  ASSERT_TRUE(Insert(map, 7, 1));
  // _Delete takes no hash and acts on the slot of the last lookup, so a Get has to come before it.
  ASSERT_TRUE(map.Get(7));
  ASSERT_TRUE(map._Delete());
  log.Clear();
  EXPECT_FALSE(map._Delete());  // the slot is free now
  EXPECT_TRUE(log.HasLevel(kWarning));
  EXPECT_FALSE(map.Get(60));  // bucket 7 again, slot 0 free
  // A miss also leaves a position behind, here the free slot 0 where an insertion would go.
  // _Delete must therefore look at whether the slot is in use, not just at whether there is one.
  EXPECT_EQ(map.LastSlot(), 0u);
  EXPECT_FALSE(map._Delete());
  EXPECT_FALSE(map.Get(8));  // bucket without slots
  EXPECT_FALSE(map._Delete());
  // The count is unsigned: a refused deletion that still lowered it would wrap around instead of
  // showing 0.
  EXPECT_EQ(map.EntryCount(), 0u);
  EXPECT_EQ(CheckHashMap(map), "");
}

class HashMapSearchTest : public ::testing::Test {
 protected:
  void TearDown() override { TestSupport::Heap::FailAllocation(0); }
  TestSupport::LogCapture log;
};

TEST_F(HashMapSearchTest, KeyHashIsFnv1aOverTheKeyBytesInOrder) {
  EXPECT_EQ(HashMapSearch::KeyHash(UInt128(0, 0)), 0x88201fb960ff6465ull);
  // Sixteen zero bytes can't reveal the order they are read in. This key can: with the low byte of
  // word zero first, its bytes run 00, 01, 02 up to 0f, so swapped words or reversed bytes give
  // another hash.
  EXPECT_EQ(HashMapSearch::KeyHash(UInt128(0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull)),
            0x7c84dc9477851775ull);
}

TEST_F(HashMapSearchTest, InitSizesAndMemoryUsage) {
  HashMapSearch search;
  EXPECT_FALSE(search.Index().IsCreated());
  ASSERT_TRUE(search.Init(10, 1000, 5));
  EXPECT_EQ(search.Index().BucketCount(), 53u);
  // The 7 is the bitmap with one bit per bucket, (53 + 7) / 8. No slot arrays are counted, as a
  // bucket has none before its first entry. The size follows the initial capacity of 10, not the
  // maximum of 1000.
  EXPECT_EQ(search.GetMemoryUsage(), sizeof(HashMapSearch) + 53 * 16 + 7);
  EXPECT_EQ(search.userData, 0u);
  HashMapSearch larger;
  ASSERT_TRUE(larger.Init(54, 1000, 0));
  EXPECT_EQ(larger.Index().BucketCount(), 107u);
}

TEST_F(HashMapSearchTest, KeysDifferingInWordOneAreSeparateRecords) {
  RecordStore store;
  ASSERT_TRUE(store.Open(nullptr, 4, 64, 100, Flags::SearchHashMap, 1, 0, nullptr, 1, 1, nullptr));
  for (uint64_t w1 = 0; w1 < 40; ++w1) {
    // Overwriting is off, so a key mistaken for an earlier one with the same word zero is refused
    // right here. The maximum of 64 keeps eviction out of the test.
    ASSERT_TRUE(store.Set(UInt128(5, w1), ListOf({std::to_string(w1)}), false));
  }
  StringList value;
  for (uint64_t w1 = 0; w1 < 40; ++w1) {
    ASSERT_TRUE(store.Get(UInt128(5, w1), value));
    EXPECT_EQ(TextsOf(value), Texts{std::to_string(w1)});
  }
  EXPECT_EQ(store.Count(), 40u);
}

// Two keys with equal 64-bit FNV-1a hashes: their first eight bytes differ
// and leave the hash in the same state, so any equal second word keeps it
// equal. Found once by a cycle search over eight-byte inputs.
constexpr uint64_t kCollidingWord0A = 0xf3ea9c6056ec43bcull;
constexpr uint64_t kCollidingWord0B = 0x4c0fd4d6561298bdull;

TEST_F(HashMapSearchTest, KeysWithEqualHashesAreNeverTakenForEachOther) {
  const UInt128 first(kCollidingWord0A, 77);
  const UInt128 second(kCollidingWord0B, 77);
  ASSERT_NE(first, second);
  // The rest of the test means something only while the two hashes are equal, so a changed hash
  // function stops it here.
  ASSERT_EQ(HashMapSearch::KeyHash(first), HashMapSearch::KeyHash(second));

  RecordStore store;
  ASSERT_TRUE(store.Open(nullptr, 2, 2, 100, Flags::SearchHashMap, 1, 0, nullptr, 1, 1, nullptr));
  ASSERT_TRUE(store.Set(first, ListOf({"first"}), true));
  StringList value = ListOf({"untouched"});
  // The hash leads to the first record, whose key is not the one searched.
  EXPECT_FALSE(store.Get(second, value));
  EXPECT_EQ(TextsOf(value), Texts{"untouched"});
  log.Clear();
  // Storing the second key cannot take the first record's place.
  EXPECT_FALSE(store.Set(second, ListOf({"second"}), true));
  EXPECT_TRUE(log.HasLevel(kError));
  ASSERT_TRUE(store.Get(first, value));
  EXPECT_EQ(TextsOf(value), Texts{"first"});
  EXPECT_EQ(store.Count(), 1u);
  EXPECT_EQ(Peer::CheckInvariants(store), "");

  // Nor can it on a full store, where a new key evicts the oldest record:
  // the store stays as it was.
  ASSERT_TRUE(store.Set(UInt128(1, 1), ListOf({"other"}), true));
  EXPECT_FALSE(store.Set(second, ListOf({"second"}), true));
  ASSERT_TRUE(store.Get(first, value));
  EXPECT_EQ(TextsOf(value), Texts{"first"});
  EXPECT_EQ(store.Count(), 2u);
  EXPECT_EQ(Peer::CheckInvariants(store), "");

  // Once the first record is gone, the second key is an ordinary one.
  ASSERT_TRUE(store.Clear());
  ASSERT_TRUE(store.Set(second, ListOf({"second"}), true));
  EXPECT_FALSE(store.Get(first, value));
  ASSERT_TRUE(store.Get(second, value));
  EXPECT_EQ(TextsOf(value), Texts{"second"});
}

TEST_F(HashMapSearchTest, AHitCountsOnlyWhenTheRecordHoldsTheSearchedKey) {
  HashMapSearch search;
  ASSERT_TRUE(search.Init(4, 8, 0));
  StrategyHarness harness(search, 8);
  const UInt128 stored(1, 2);
  ASSERT_TRUE(harness.Add(stored));
  EXPECT_EQ(harness.Find(stored), 0u);
  // The hash alone proves nothing: with another key in the node, the lookup
  // of the stored key's hash misses.
  harness.Node(0).key = UInt128(3, 4);
  EXPECT_EQ(harness.Find(stored), kNoNode);
  // The answer here is the low 32 bits of the hash, not a node index, and it doesn't depend on
  // what the node holds.
  EXPECT_EQ(search.GetLocationOfIndex(&stored, harness.Nodes()),
            static_cast<uint32_t>(HashMapSearch::KeyHash(stored)));
}

TEST_F(HashMapSearchTest, DeleteOfAnAbsentKeySetsMissing) {
  HashMapSearch search;
  const UInt128 key(1, 1);
  uint32_t node = 0;
  bool missing = false;
  EXPECT_FALSE(search.Delete(&key, nullptr, node, missing));  // before Init
  EXPECT_TRUE(log.HasLevel(kError));
  ASSERT_TRUE(search.Init(4, 8, 0));
  StrategyHarness harness(search, 8);
  ASSERT_TRUE(harness.Add(UInt128(2, 2)));
  log.Clear();
  EXPECT_FALSE(search.Delete(&key, harness.Nodes(), node, missing));
  EXPECT_TRUE(missing);
  EXPECT_TRUE(log.HasLevel(kError));
  const UInt128 present(2, 2);
  ASSERT_TRUE(search.Delete(&present, harness.Nodes(), node, missing));
  // The refused deletion before left the flag true, so a successful one has to write false itself.
  EXPECT_FALSE(missing);
  EXPECT_EQ(node, 0u);
  EXPECT_EQ(search.Index().EntryCount(), 0u);
  EXPECT_EQ(harness.Find(present), kNoNode);
}

TEST_F(HashMapSearchTest, ResetForgetsEveryKeyAndKeepsTheGrownSize) {
  HashMapSearch search;
  ASSERT_TRUE(search.Init(10, 3000, 0));
  StrategyHarness harness(search, 3000);
  for (uint64_t k = 0; k < 3000; ++k) ASSERT_TRUE(harness.Add(UInt128(k, ~k)));
  ASSERT_EQ(CheckStrategy(&search, harness.Nodes(), harness.Records()), "");
  const uint32_t grown = search.Index().BucketCount();
  // 53 buckets of at most eight slots hold 424 entries, so 3000 keys can't fit without a rehash.
  EXPECT_GT(grown, 53u);
  search.Reset();
  EXPECT_EQ(search.Index().BucketCount(), grown);
  EXPECT_EQ(search.Index().EntryCount(), 0u);
  EXPECT_EQ(CheckHashMap(search.Index()), "");
  for (uint64_t k = 0; k < 3000; k += 7) EXPECT_EQ(harness.Find(UInt128(k, ~k)), kNoNode) << k;
  search.Release();
  EXPECT_FALSE(search.Index().IsCreated());
  log.Clear();
  // After Release there are no buckets to look in. The lookup must report an error and miss, not
  // compute a bucket from a count of zero.
  EXPECT_EQ(harness.Find(UInt128(1, 1)), kNoNode);
  EXPECT_TRUE(log.HasLevel(kError));
}

TEST_F(HashMapSearchTest, FailedEvictionLeavesEveryRecordFindable) {
  RecordStore store;
  ASSERT_TRUE(store.Open(nullptr, 4, 4, 100, Flags::SearchHashMap, 1, 0, nullptr, 1, 1, nullptr));
  for (uint64_t k = 1; k <= 4; ++k) ASSERT_TRUE(store.Set(UInt128(k, 0), ListOf({"v"}), true));
  // The first allocation of an eviction is the new entry's value.
  const StringList newValue = ListOf({"new"});
  TestSupport::Heap::FailAllocation(1);
  EXPECT_FALSE(store.Set(UInt128(9, 0), newValue, true));
  EXPECT_TRUE(TestSupport::Heap::FailureHappened());
  TestSupport::Heap::FailAllocation(0);
  StringList value;
  // Key 1 matters most here: it is the oldest record and thus the victim, and must not leave the
  // index before its replacement is certain.
  for (uint64_t k = 1; k <= 4; ++k) EXPECT_TRUE(store.Get(UInt128(k, 0), value)) << k;
  EXPECT_FALSE(store.Get(UInt128(9, 0), value));
  EXPECT_EQ(Peer::CheckInvariants(store), "");
  EXPECT_EQ(StrategyChecks::CheckStoreStrategy(store), "");
  // Once memory is back the eviction goes through.
  ASSERT_TRUE(store.Set(UInt128(9, 0), ListOf({"new"}), true));
  EXPECT_FALSE(store.Get(UInt128(1, 0), value));
}

}  // namespace
