// IndexSearch and LinearSearch: driven directly and through a record store.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "store/index_search.h"
#include "store/linear_search.h"
#include "store/record_store.h"
#include "tests/store/store_inspection.h"
#include "tests/store/strategy_checks.h"
#include "tests/store/strategy_harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_heap.h"

namespace {

using namespace StoreTesting;
using Korvane::Collections::DB::Base::IndexSearch;
using Korvane::Collections::DB::Base::LinearSearch;
using Korvane::Log::kError;
using StrategyChecks::CheckStoreStrategy;
using StrategyChecks::CheckStrategy;
using StrategyChecks::StrategyHarness;
namespace Flags = Korvane::Collections::DB::StoreFlags;

// The tests vary only the strategy and the two capacities; the remaining arguments are the same
// for each store opened here.
bool OpenStore(RecordStore& store, uint32_t strategy, uint32_t initial, uint32_t max) {
  return store.Open(nullptr, initial, max, 100, strategy, 1, 0, nullptr, 1, 0xFFFFFFFFu, nullptr);
}

// A store each test opens with its strategy, the log records of the test,
// and no allocation failure left armed afterwards.
class StoreStrategyTest : public ::testing::Test {
 protected:
  void TearDown() override { TestSupport::Heap::FailAllocation(0); }
  TestSupport::LogCapture log;
  RecordStore store;
};

using IndexSearchTest = StoreStrategyTest;
using LinearSearchTest = StoreStrategyTest;

TEST_F(IndexSearchTest, StoresKeysBelowMaxRecordsAndRefusesTheNext) {
  ASSERT_TRUE(OpenStore(store, Flags::SearchIndex, 10, 100));
  for (uint64_t k = 0; k < 100; ++k) {
    // The shift by 40 sets bits above the low 32 only, so the table index stays k: k = 3 gives
    // word zero 0x30000000003, whose low half is 3. The keys thus differ from their index without
    // sharing an entry.
    ASSERT_TRUE(store.Set(UInt128(k | (k << 40), k), ListOf({std::to_string(k)}), true)) << k;
  }
  ASSERT_EQ(CheckStoreStrategy(store), "");
  log.Clear();
  // Low 32 bits 100: beyond the table, on a full store.
  EXPECT_FALSE(store.Set(UInt128(100, 0), ListOf({"x"}), true));
  EXPECT_TRUE(log.HasLevel(kError));
  // The store was full, so this Set would have had to evict. The refusal must come before a victim
  // is given up.
  EXPECT_EQ(store.Count(), 100u);
  EXPECT_EQ(Peer::CheckInvariants(store), "");
  EXPECT_EQ(CheckStoreStrategy(store), "");
  StringList value;
  for (uint64_t k = 0; k < 100; ++k) {
    ASSERT_TRUE(store.Get(UInt128(k | (k << 40), k), value)) << k;
    EXPECT_EQ(TextsOf(value), Texts{std::to_string(k)});
  }
}

TEST_F(IndexSearchTest, KeyBeyondTheTableIsRefusedBeforeTheStoreIsFull) {
  ASSERT_TRUE(OpenStore(store, Flags::SearchIndex, 4, 8));
  ASSERT_TRUE(store.Set(UInt128(3, 0), ListOf({"a"}), true));
  log.Clear();
  // With a maximum of 8 the table covers 0 to 7, so 8 is the first key outside. Seven nodes are
  // still unused, which leaves the table as the only reason to refuse.
  EXPECT_FALSE(store.Set(UInt128(8, 0), ListOf({"b"}), true));
  EXPECT_TRUE(log.HasLevel(kError));
  // The key list shows that the refused record left no node behind among the records.
  EXPECT_EQ(Peer::KeysOldestFirst(store), std::vector<UInt128>{UInt128(3, 0)});
  EXPECT_EQ(Peer::CheckInvariants(store), "");
}

TEST_F(IndexSearchTest, KeysAgreeingInTheLowBitsAreOneRecord) {
  ASSERT_TRUE(OpenStore(store, Flags::SearchIndex, 4, 16));
  const UInt128 first(0x0000000500000007ull, 1);
  const UInt128 twin(0xABCD000000000007ull, 99);  // same low 32 bits: 7
  ASSERT_TRUE(store.Set(first, ListOf({"first"}), true));
  // Without leave to overwrite, the twin is refused as already present, although its full key was
  // never stored.
  EXPECT_FALSE(store.Set(twin, ListOf({"refused"}), false));
  ASSERT_TRUE(store.Set(twin, ListOf({"second"}), true));
  EXPECT_EQ(store.Count(), 1u);
  // The value is replaced; the node keeps the key it was stored with.
  EXPECT_EQ(Peer::KeysOldestFirst(store), std::vector<UInt128>{first});
  StringList value;
  ASSERT_TRUE(store.Get(first, value));
  EXPECT_EQ(TextsOf(value), Texts{"second"});
  // A third key with 7 in its low 32 bits finds the record too: this strategy doesn't compare the
  // whole key, unlike HashMapSearch.
  ASSERT_TRUE(store.Get(UInt128(7, 12345), value));
  EXPECT_EQ(TextsOf(value), Texts{"second"});
}

TEST_F(IndexSearchTest, TableIsAllocatedWholeAtTheFirstRecord) {
  ASSERT_TRUE(OpenStore(store, Flags::SearchIndex, 0, 50));
  const auto* index = dynamic_cast<const IndexSearch*>(Peer::Search(store));
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->Table(), nullptr);
  StringList value;
  // Lookups before the table exists must miss for the first and last index, for the one just past
  // the end and for the largest 32-bit value.
  for (uint64_t k : {0ull, 1ull, 49ull, 50ull, 0xFFFFFFFFull}) {
    EXPECT_FALSE(store.Get(UInt128(k, 0), value)) << k;
  }
  ASSERT_TRUE(store.Set(UInt128(49, 0), ListOf({"last"}), true));
  ASSERT_NE(index->Table(), nullptr);
  EXPECT_EQ(index->Size(), 50u);
  // Unused entries have to be kNoNode rather than zero, because 0 is a valid node index and would
  // look like a hit.
  for (uint32_t k = 0; k < 49; ++k) EXPECT_EQ(index->Table()[k], kNoNode) << k;
  EXPECT_EQ(index->GetMemoryUsage(), sizeof(IndexSearch) + 50 * 4);
  EXPECT_TRUE(store.Get(UInt128(49, 0), value));
}

TEST_F(IndexSearchTest, TableAllocationFailuresAreReported) {
  IndexSearch atInit;
  TestSupport::Heap::FailAllocation(1);
  EXPECT_FALSE(atInit.Init(1, 100, 0));
  EXPECT_TRUE(log.HasLevel(kError));

  IndexSearch atGrow;
  // With an initial capacity of 0 Init leaves the table to Grow, so the failure armed next strikes
  // there. The Init above, with a capacity of 1, allocates at once.
  ASSERT_TRUE(atGrow.Init(0, 100, 0));
  TestSupport::Heap::FailAllocation(1);
  EXPECT_FALSE(atGrow.Grow(1, 100));
  EXPECT_EQ(atGrow.Table(), nullptr);
  // The armed failure hits one allocation only, so the repeated call succeeds without disarming.
  // It also shows that a failed Grow can simply be tried again.
  EXPECT_TRUE(atGrow.Grow(1, 100));
  EXPECT_NE(atGrow.Table(), nullptr);
}

TEST_F(IndexSearchTest, OverwriteMovesTheNodeToTheNewIndexOnly) {
  IndexSearch search;
  ASSERT_TRUE(search.Init(4, 10, 0));
  StrategyHarness harness(search, 10);
  ASSERT_TRUE(harness.Add(UInt128(5, 0)));
  ASSERT_TRUE(harness.Add(UInt128(6, 0)));
  // The harness writes key 7 into the node only after the overwrite, so during the call node 0
  // still holds key 5, the entry that has to be emptied.
  ASSERT_TRUE(harness.Replace(0, UInt128(7, 0)));
  // The old key no longer finds the node, which now holds key 7.
  EXPECT_EQ(harness.Find(UInt128(5, 0)), kNoNode);
  EXPECT_EQ(harness.Find(UInt128(7, 0)), 0u);
  EXPECT_EQ(CheckStrategy(&search, harness.Nodes(), harness.Records()), "");
  // An overwrite after an out-of-range lookup is refused.
  EXPECT_EQ(harness.Find(UInt128(10, 0)), kNoNode);
  // Called directly, because the lookup before it left no table position to write to. Node 1 must
  // then still answer to key 6.
  EXPECT_FALSE(search.OverwriteOldElement(1, harness.Nodes()));
  EXPECT_EQ(harness.Find(UInt128(6, 0)), 1u);
}

TEST_F(IndexSearchTest, DeleteAndMarkReportMissingAndOutOfRangeKeys) {
  IndexSearch search;
  ASSERT_TRUE(search.Init(2, 10, 0));
  StrategyHarness harness(search, 10);
  ASSERT_TRUE(harness.Add(UInt128(3, 0)));
  struct Case {
    uint64_t key;
    bool removed;
  };
  // The order counts: 10 lies outside the table, 4 is inside but empty, 3 is present, and the
  // second 3 finds the entry the case before it removed.
  for (const Case& c : std::vector<Case>{{10, false}, {4, false}, {3, true}, {3, false}}) {
    SCOPED_TRACE(c.key);
    log.Clear();
    // No node has the index 77, so the check for 0 passes only if Delete wrote the answer.
    uint32_t node = 77;
    bool missing = false;
    const UInt128 key(c.key, 0);
    EXPECT_EQ(search.Delete(&key, harness.Nodes(), node, missing), c.removed);
    EXPECT_EQ(missing, !c.removed);
    // An ASSERT because the branch below reads the last log record, which need not exist if no
    // error was logged.
    ASSERT_EQ(log.HasLevel(kError), !c.removed);
    if (c.removed) {
      EXPECT_EQ(node, 0u);
    } else {
      EXPECT_EQ(log.Records().back().Number(0), c.key);
    }
  }
  EXPECT_EQ(harness.Find(UInt128(3, 0)), kNoNode);
  // The argument is a table index, and index 9 is accepted although no key was stored there. Only
  // the range from 0 to 9 decides.
  EXPECT_TRUE(search.MarkKeyAsDeleted(9));
  EXPECT_FALSE(search.MarkKeyAsDeleted(10));
  // Node 0 still holds key 3, since the harness doesn't clear nodes. The miss therefore comes from
  // the table entry, which the deletion emptied.
  EXPECT_EQ(search.GetLocationOfIndex(&harness.Node(0).key, harness.Nodes()), kNoNode);
}

TEST_F(LinearSearchTest, EvictedNodeKeepsItsPlaceAndAnswersToTheNewKey) {
  ASSERT_TRUE(OpenStore(store, Flags::SearchLinear, 3, 3));
  for (uint64_t k = 1; k <= 3; ++k) ASSERT_TRUE(store.Set(UInt128(k, k), ListOf({"v"}), true));
  const auto* linear = dynamic_cast<const LinearSearch*>(Peer::Search(store));
  ASSERT_NE(linear, nullptr);
  // A copy, since the comparison after the eviction needs the list as it was, not a pointer to the
  // live one.
  const std::vector<uint32_t> before(linear->Items(), linear->Items() + linear->Count());
  const uint32_t oldest = Peer::Head(store);
  ASSERT_TRUE(store.Set(UInt128(9, 9), ListOf({"new"}), true));
  // The list holds node indices, and the evicted node is used again for the new key. So nothing in
  // the list changes, only the key inside the node.
  EXPECT_EQ(std::vector<uint32_t>(linear->Items(), linear->Items() + linear->Count()), before);
  StringList value;
  EXPECT_FALSE(store.Get(UInt128(1, 1), value));
  ASSERT_TRUE(store.Get(UInt128(9, 9), value));
  EXPECT_EQ(TextsOf(value), Texts{"new"});
  // The recycled node moves from the oldest end of the record order to the newest, while its place
  // in the search list stays the same.
  EXPECT_EQ(Peer::Tail(store), oldest);
  EXPECT_EQ(CheckStoreStrategy(store), "");
}

TEST_F(LinearSearchTest, EmptyListMissesWithPositionZero) {
  LinearSearch search;
  ASSERT_TRUE(search.Init(0, 10, 0));
  const UInt128 key(1, 2);
  const Korvane::Collections::DB::StorageNode nodes[1];
  EXPECT_EQ(search.GetLocation(&key, nodes), kNoNode);
  // Position 0 is the end of an empty list, the place where a first entry would go.
  EXPECT_EQ(search.LastPosition(), 0u);
}

TEST_F(LinearSearchTest, CompactKeepsUnmarkedEntriesInOrder) {
  LinearSearch search;
  ASSERT_TRUE(search.Init(4, 4, 0));
  StrategyHarness harness(search, 4);
  for (uint64_t k = 10; k < 14; ++k) ASSERT_TRUE(harness.Add(UInt128(k, 0)));
  ASSERT_TRUE(search.MarkKeyAsDeleted(0));
  // Marks go by position, and marking doesn't shift the entries: had the first mark already closed
  // the gap, position 2 would now name node 3 and the result would be nodes 1 and 2.
  ASSERT_TRUE(search.MarkKeyAsDeleted(2));
  EXPECT_FALSE(search.MarkKeyAsDeleted(4));
  ASSERT_TRUE(search.Compact());
  EXPECT_EQ(std::vector<uint32_t>(search.Items(), search.Items() + search.Count()),
            (std::vector<uint32_t>{1, 3}));
  // After compacting, the remembered position is the new end of the list, equal to its count of 2,
  // so it no longer points past the entries that remain.
  EXPECT_EQ(search.LastPosition(), 2u);
}

TEST_F(LinearSearchTest, DeleteRemovesInPlaceAndReportsAbsentKeys) {
  LinearSearch search;
  ASSERT_TRUE(search.Init(3, 3, 0));
  StrategyHarness harness(search, 3);
  // The keys differ in word one only, so finding the middle one takes a comparison of both words.
  for (uint64_t k = 1; k <= 3; ++k) ASSERT_TRUE(harness.Add(UInt128(0, k)));
  uint32_t node = 0;
  // Starts as true so that the successful deletion has to set it to false; the second call then
  // has to turn it back.
  bool missing = true;
  const UInt128 middle(0, 2);
  ASSERT_TRUE(search.Delete(&middle, harness.Nodes(), node, missing));
  EXPECT_FALSE(missing);
  EXPECT_EQ(node, 1u);
  EXPECT_EQ(std::vector<uint32_t>(search.Items(), search.Items() + search.Count()),
            (std::vector<uint32_t>{0, 2}));
  log.Clear();
  EXPECT_FALSE(search.Delete(&middle, harness.Nodes(), node, missing));
  EXPECT_TRUE(missing);
  EXPECT_TRUE(log.HasLevel(kError));
}

TEST_F(LinearSearchTest, GrowKeepsEntriesAndNeverShrinks) {
  LinearSearch search;
  ASSERT_TRUE(search.Init(2, 8, 0));
  StrategyHarness harness(search, 8);
  ASSERT_TRUE(harness.Add(UInt128(1, 0)));
  ASSERT_TRUE(harness.Add(UInt128(2, 0)));
  // A smaller capacity than the entries in use must not cut them off.
  EXPECT_TRUE(search.Grow(1, 8));
  EXPECT_EQ(search.Capacity(), 2u);
  TestSupport::Heap::FailAllocation(1);
  EXPECT_FALSE(search.Grow(4, 8));
  EXPECT_TRUE(log.HasLevel(kError));
  // After the failed allocation the old array and its capacity must still be in place, or the
  // entries found further down would be lost.
  EXPECT_EQ(search.Capacity(), 2u);
  ASSERT_TRUE(search.Grow(4, 8));
  EXPECT_EQ(search.Capacity(), 4u);
  EXPECT_EQ(harness.Find(UInt128(1, 0)), 0u);
  EXPECT_EQ(harness.Find(UInt128(2, 0)), 1u);
  EXPECT_EQ(search.GetMemoryUsage(), sizeof(LinearSearch) + 4 * 4);
  search.Release();
  EXPECT_EQ(search.Capacity(), 0u);
  // With a capacity of 0 there is no array to write into, so the insertion has to be refused.
  EXPECT_FALSE(search.InsertNewElement(0));
}

}  // namespace
