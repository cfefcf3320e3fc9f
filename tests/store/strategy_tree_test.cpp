// The red-black tree and RBTSearch.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "store/rbt_search.h"
#include "store/record_store.h"
#include "store/red_black_tree.h"
#include "tests/store/store_inspection.h"
#include "tests/store/strategy_checks.h"
#include "tests/store/strategy_harness.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_heap.h"

namespace {

using namespace StoreTesting;
using Korvane::Collections::DB::Base::RBTSearch;
using Korvane::Collections::GrowType::kFixedStep;
using Korvane::Log::kWarning;
using StrategyChecks::CheckStrategy;
using StrategyChecks::CheckTree;
using StrategyChecks::MaxTreeHeight;
using StrategyChecks::StrategyHarness;
using StrategyChecks::TreeHeight;
using Tree = Korvane::Collections::RedBlackTree<unsigned int, char>;
namespace Flags = Korvane::Collections::DB::StoreFlags;

// Exercises a red-black tree kept in an array of entries linked by index, first alone and then as
// the index behind RBTSearch. For the bare tree, the helpers search for a key's place and then
// insert at exactly that place. In the RBTSearch tests an entry's key is a node number instead,
// and the 128-bit key lives in the harness's node array, so lookups there need that array too.
// Structure checks return a description that is empty when nothing is wrong, so comparing with ""
// prints the problem on failure.
constexpr uint32_t kNone = Tree::kNone;

// A tree whose entries are ordered by their own keys.
int CompareKeys(const void* item, const Tree::Node& entry, const void* /*context*/) {
  // The sign tells where the wanted key lies relative to the entry: looking for 5 at an entry with
  // key 8 gives -1, at an entry with key 3 gives 1. Swapping the signs would contradict the
  // ascending order that Check demands.
  const unsigned wanted = *static_cast<const unsigned*>(item);
  return entry.key > wanted ? -1 : entry.key < wanted ? 1 : 0;
}

std::string Check(const Tree& tree) {
  // The order is strict, so two neighbouring entries with equal keys do not count as ordered.
  return CheckTree(tree, [](const Tree::Node& a, const Tree::Node& b) { return a.key < b.key; });
}

// Returns false for a duplicate before touching the tree. The parent and side come from the search
// and describe the tree as it is now, so nothing may change the tree between the two calls. The
// stored value is just the key cut to a char.
bool Insert(Tree& tree, unsigned key) {
  const Tree::SearchResult place =
      tree.Search([&](const Tree::Node& entry) { return CompareKeys(&key, entry, nullptr); });
  if (place.found != kNone) return false;
  return tree.InsertAtLocation(key, static_cast<char>(key), place.parent, place.side);
}

bool Erase(Tree& tree, unsigned key) {
  return tree.Erase(&key, CompareKeys, nullptr);
}

// Gives the entry's position in the array, not its rank among the keys; kNone when the key is
// absent.
uint32_t IndexOf(const Tree& tree, unsigned key) {
  return tree.Search([&](const Tree::Node& entry) { return CompareKeys(&key, entry, nullptr); })
      .found;
}

// Gives each test an empty tree that starts without entries and grows in steps of 64. The capture
// is declared before the tree and so outlives it, which keeps records logged during the tree's
// destruction captured.
class RedBlackTreeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(tree.Create(0, 100000, 64, false, kFixedStep)); }
  // Clears a pending allocation failure even when a test stopped early at a failed ASSERT, so it
  // cannot hit the next test.
  void TearDown() override { TestSupport::Heap::FailAllocation(0); }
  TestSupport::LogCapture log;
  Tree tree;
};

// Checks the structure and the height after every single insertion, so a failure names the first
// insertion that broke a rule rather than only the final tree.
TEST_F(RedBlackTreeTest, StaysBalancedForAnyInsertionOrder) {
  struct Order {
    const char* name;
    std::vector<unsigned> keys;
  };
  const uint32_t n = 2000;
  std::vector<unsigned> ascending(n);
  std::iota(ascending.begin(), ascending.end(), 0u);
  std::vector<unsigned> descending(ascending.rbegin(), ascending.rend());
  std::vector<unsigned> shuffled = ascending;
  // The fixed seed makes a failing order repeatable.
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  std::vector<unsigned> zigzag;
  // Alternates between both ends: 0, 1999, 1, 1998 and so on up to 999, 1000. Since n is even the
  // two halves never meet, and each key appears once.
  for (unsigned i = 0; i < n / 2; ++i) zigzag.insert(zigzag.end(), {i, n - 1 - i});
  for (const Order& order : std::vector<Order>{{"ascending", ascending},
                                               {"descending", descending},
                                               {"random", shuffled},
                                               {"zigzag", zigzag}}) {
    SCOPED_TRACE(order.name);
    // The orders hold the same keys, so without emptying the tree the second one would fail as
    // duplicates.
    tree.Clear();
    for (uint32_t i = 0; i < order.keys.size(); ++i) {
      ASSERT_TRUE(Insert(tree, order.keys[i]));
      ASSERT_EQ(Check(tree), "") << "after " << i + 1;
      ASSERT_LE(TreeHeight(tree), MaxTreeHeight(i + 1)) << "after " << i + 1;
    }
    EXPECT_EQ(tree.Count(), n);
  }
}

// Runs the same random operations on the tree and on a std::set. With only 400 possible keys over
// 6000 steps, duplicates and erasures of missing keys come up often, and the return values must
// report them.
TEST_F(RedBlackTreeTest, RandomInsertsAndErasesMatchASet) {
  std::mt19937 random(11);
  std::set<unsigned> model;
  for (int step = 0; step < 6000; ++step) {
    const unsigned key = random() % 400;
    // Taken before either container changes, because it is the expected answer for both branches.
    const bool present = model.count(key) != 0;
    if (random() % 2 == 0) {
      ASSERT_EQ(Insert(tree, key), !present) << step;
      model.insert(key);
    } else {
      ASSERT_EQ(Erase(tree, key), present) << step;
      model.erase(key);
    }
    ASSERT_EQ(Check(tree), "") << "step " << step;
    ASSERT_EQ(tree.Count(), model.size());
    ASSERT_LE(TreeHeight(tree), MaxTreeHeight(tree.Count()));
  }
  // Erased entries are recycled: the array never held more than the most
  // entries alive at once.
  EXPECT_LE(tree.EntryCount(), 400u);
}

// Erasing must relink entries, not copy a neighbour's key into the erased slot. Key 20 has 10 on
// its left and 30, with 25 and 35 below it, on its right; copying 25 into its slot would change
// the index of 25 and fail here.
TEST_F(RedBlackTreeTest, ErasingAnEntryWithTwoChildrenKeepsOtherIndices) {
  for (unsigned key : {50u, 20u, 80u, 10u, 30u, 70u, 90u, 25u, 35u}) ASSERT_TRUE(Insert(tree, key));
  const uint32_t erased = IndexOf(tree, 20);
  ASSERT_NE(tree.Entry(erased).left, kNone);
  ASSERT_NE(tree.Entry(erased).right, kNone);
  std::map<unsigned, uint32_t> before;
  for (unsigned key : {50u, 80u, 10u, 30u, 70u, 90u, 25u, 35u}) before[key] = IndexOf(tree, key);
  ASSERT_TRUE(Erase(tree, 20));
  ASSERT_EQ(Check(tree), "");
  for (const auto& [key, index] : before) {
    EXPECT_EQ(IndexOf(tree, key), index) << key;
    EXPECT_EQ(tree.Entry(index).key, key);
  }
  // The freed slot heads the free list, the next insertion takes it, and the list is empty again.
  EXPECT_EQ(tree.FreeHead(), erased);
  ASSERT_TRUE(Insert(tree, 60));
  EXPECT_EQ(IndexOf(tree, 60), erased);
  EXPECT_EQ(tree.FreeHead(), kNone);
  EXPECT_EQ(Check(tree), "");
}

TEST_F(RedBlackTreeTest, FreedEntriesAreReusedLastFreedFirst) {
  for (unsigned key = 0; key < 10; ++key) ASSERT_TRUE(Insert(tree, key));
  std::vector<uint32_t> freed;
  // Keys 0 to 9 went in ascending order into an unused array, so each key's index equals the key
  // and the freed slots are 3, 7, 1.
  for (unsigned key : {3u, 7u, 1u}) {
    freed.push_back(IndexOf(tree, key));
    ASSERT_TRUE(Erase(tree, key));
  }
  for (auto slot = freed.rbegin(); slot != freed.rend(); ++slot) {
    // Counts 100, 101, 102 while the slots are walked backwards, so key 100 must land in slot 1,
    // 101 in slot 7 and 102 in slot 3.
    const unsigned key = 100 + static_cast<unsigned>(slot - freed.rbegin());
    ASSERT_TRUE(Insert(tree, key));
    EXPECT_EQ(IndexOf(tree, key), *slot);
  }
  EXPECT_EQ(tree.EntryCount(), 10u);
  EXPECT_EQ(Check(tree), "");
}

TEST_F(RedBlackTreeTest, ErasingTheOnlyEntryEmptiesTheTree) {
  ASSERT_TRUE(Insert(tree, 5));
  EXPECT_EQ(tree.Entry(tree.Root()).color, Tree::kBlack);
  ASSERT_TRUE(Erase(tree, 5));
  EXPECT_EQ(tree.Root(), kNone);
  EXPECT_EQ(tree.Count(), 0u);
  EXPECT_EQ(Check(tree), "");
  ASSERT_TRUE(Insert(tree, 6));
  // The new root takes over slot 0, which the erased entry had freed.
  EXPECT_EQ(tree.Root(), 0u);
}

// After 3 is erased, 10 is the root with 5 and 15 as children, and slot 3 is free. Key 1 is not in
// the tree, so each refusal is due to the location alone.
TEST_F(RedBlackTreeTest, RefusedInsertionsLeaveTreeAndFreeListUnchanged) {
  for (unsigned key : {10u, 5u, 15u, 3u}) ASSERT_TRUE(Insert(tree, key));
  ASSERT_TRUE(Erase(tree, 3));
  const uint32_t freeEntry = tree.FreeHead();
  const uint32_t parentOfFive = IndexOf(tree, 10);
  struct Case {
    const char* what;
    uint32_t parent;
    uint8_t side;
    bool logged;
  };
  // The last case is refused without a warning, while the others must log one. Clearing the log
  // before each case keeps an earlier warning from counting.
  const std::vector<Case> cases = {
      {"left slot taken", parentOfFive, Tree::kLeft, true},
      {"right slot taken", parentOfFive, Tree::kRight, true},
      {"parent beyond the array", 99, Tree::kLeft, true},
      {"parent is a free entry", freeEntry, Tree::kLeft, true},
      {"no parent in a non-empty tree", kNone, Tree::kLeft, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.Clear();
    EXPECT_FALSE(tree.InsertAtLocation(1, 0, c.parent, c.side));
    EXPECT_EQ(log.HasLevel(kWarning), c.logged);
    EXPECT_EQ(tree.Count(), 3u);
    EXPECT_EQ(tree.FreeHead(), freeEntry);
    EXPECT_EQ(Check(tree), "");
  }
}

// Key 2 sits at index 1. The loop tries that index again once it is free, then 3, one past the
// last entry, and then kNone.
TEST_F(RedBlackTreeTest, EraseRefusesMissingFreeAndOutOfRangeEntries) {
  for (unsigned key : {1u, 2u, 3u}) ASSERT_TRUE(Insert(tree, key));
  const uint32_t two = IndexOf(tree, 2);
  ASSERT_TRUE(tree.EraseIterator(two));
  for (uint32_t index : {two, 3u, kNone}) {
    log.Clear();
    EXPECT_FALSE(tree.EraseIterator(index)) << index;
    EXPECT_TRUE(log.HasLevel(kWarning));
  }
  log.Clear();
  EXPECT_FALSE(Erase(tree, 2));
  EXPECT_TRUE(log.HasLevel(kWarning));
  EXPECT_EQ(tree.Count(), 2u);
  EXPECT_EQ(Check(tree), "");
}

TEST_F(RedBlackTreeTest, FullEntryArrayRefusesInsertionUnchanged) {
  // Creating again replaces the fixture's tree with one limited to three entries.
  ASSERT_TRUE(tree.Create(0, 3, 1, false, kFixedStep));
  for (unsigned key : {1u, 2u, 3u}) ASSERT_TRUE(Insert(tree, key));
  EXPECT_FALSE(Insert(tree, 4));
  EXPECT_EQ(tree.Count(), 3u);
  EXPECT_EQ(Check(tree), "");
  // A failed allocation of a larger array is refused the same way.
  ASSERT_TRUE(tree.Create(1, 100, 1, false, kFixedStep));
  ASSERT_TRUE(Insert(tree, 1));
  // Armed only after the first insertion, which fits the initial capacity of one. The second needs
  // a larger array and meets the failure, which is then used up, so the same insertion succeeds at
  // the end.
  TestSupport::Heap::FailAllocation(1);
  EXPECT_FALSE(Insert(tree, 2));
  EXPECT_EQ(tree.Count(), 1u);
  EXPECT_EQ(tree.EntryCount(), 1u);
  EXPECT_EQ(Check(tree), "");
  EXPECT_TRUE(Insert(tree, 2));
}

TEST(RedBlackTreeStateTest, DefaultTreeAndSelfCreationOnInsert) {
  TestSupport::LogCapture log;
  Tree tree;
  EXPECT_TRUE(tree.IsValid());
  EXPECT_TRUE(tree.HasMutex());
  EXPECT_EQ(tree.Root(), kNone);
  EXPECT_EQ(tree.EntryCapacity(), 0u);
  // An invalid tree refuses erasure and creates itself for an insertion.
  EXPECT_FALSE(tree.Create(0, 0, 1, false, kFixedStep));
  EXPECT_FALSE(tree.IsValid());
  unsigned key = 1;
  EXPECT_FALSE(tree.Erase(&key, CompareKeys, nullptr));
  ASSERT_TRUE(Insert(tree, key));
  EXPECT_TRUE(tree.IsValid());
  EXPECT_TRUE(tree.HasMutex());
  EXPECT_EQ(Check(tree), "");
}

TEST(RedBlackTreeStateTest, ClearKeepsStorageAndFreeStorageReleasesIt) {
  Tree tree;
  ASSERT_TRUE(tree.Create(8, 100, 4, false, kFixedStep));
  for (unsigned key = 0; key < 8; ++key) ASSERT_TRUE(Insert(tree, key));
  tree.Clear();
  EXPECT_EQ(tree.Count(), 0u);
  EXPECT_EQ(tree.EntryCount(), 0u);
  EXPECT_EQ(tree.EntryCapacity(), 8u);
  EXPECT_EQ(tree.FreeHead(), kNone);
  ASSERT_TRUE(Insert(tree, 3));
  // Clear also restarts the numbering of entries, so the first insertion afterwards gets index 0.
  EXPECT_EQ(tree.Root(), 0u);
  EXPECT_TRUE(tree.FreeStorage());
  EXPECT_EQ(tree.EntryCapacity(), 0u);
  EXPECT_EQ(tree.Root(), kNone);
  ASSERT_TRUE(Insert(tree, 4));
  EXPECT_EQ(Check(tree), "");
}

class RBTSearchTest : public ::testing::Test {
 protected:
  void TearDown() override { TestSupport::Heap::FailAllocation(0); }
  TestSupport::LogCapture log;
};

TEST_F(RBTSearchTest, EmptyTreeMissesAndFirstInsertionIsTheBlackRoot) {
  RBTSearch search;
  ASSERT_TRUE(search.Init(4, 100, 0));
  StrategyHarness harness(search, 100);
  EXPECT_EQ(harness.Find(UInt128(1, 1)), kNoNode);
  EXPECT_EQ(search.LastParent(), kNoNode);
  ASSERT_TRUE(harness.Add(UInt128(1, 1)));
  const auto& tree = search.Index();
  ASSERT_NE(tree.Root(), kNone);
  // The tree's key is the number of the node, 0 for the first one added, not the 128-bit key.
  EXPECT_EQ(tree.Entry(tree.Root()).key, 0u);
  EXPECT_EQ(tree.Entry(tree.Root()).color, Tree::kBlack);
}

TEST_F(RBTSearchTest, InitSizesTheTreeWithoutMutexes) {
  RBTSearch search;
  EXPECT_TRUE(search.Index().HasMutex());
  ASSERT_TRUE(search.Init(10, 1000, 42));
  EXPECT_FALSE(search.Index().HasMutex());
  EXPECT_EQ(search.userData, 42u);
  EXPECT_EQ(search.Index().EntryCapacity(), 10u);
  EXPECT_EQ(search.GetMemoryUsage(), sizeof(RBTSearch) + 10 * sizeof(Tree::Node));
  // Fixed steps of (1000 - 10) / 5 + 1 = 199 entries.
  StrategyHarness harness(search, 1000);
  // The first ten additions fill the initial capacity; the eleventh forces one step, 10 + 199 =
  // 209.
  for (uint64_t k = 0; k < 11; ++k) ASSERT_TRUE(harness.Add(UInt128(k, 0)));
  EXPECT_EQ(search.Index().EntryCapacity(), 209u);
  search.Reset();
  EXPECT_EQ(search.Index().Count(), 0u);
  EXPECT_EQ(search.Index().EntryCapacity(), 209u);
  EXPECT_EQ(search.userData, 0u);
  search.Release();
  EXPECT_EQ(search.Index().EntryCapacity(), 0u);
}

TEST_F(RBTSearchTest, EvictionRelinksTheVictimByItsNewKey) {
  RBTSearch search;
  ASSERT_TRUE(search.Init(0, 64, 0));
  StrategyHarness harness(search, 64);
  std::mt19937_64 random(3);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(harness.Add(UInt128(random(), random())));
  for (int step = 0; step < 500; ++step) {
    const uint32_t victim = static_cast<uint32_t>(random() % 64);
    // Copied before Replace overwrites the node's key, so the old key can still be looked up
    // afterwards.
    const UInt128 oldKey = harness.Node(victim).key;
    // Word 0 takes only four values, so many comparisons are settled by word 1.
    const UInt128 newKey(random() % 4, random());  // word 0 often shared
    ASSERT_TRUE(harness.Replace(victim, newKey)) << step;
    ASSERT_EQ(CheckStrategy(&search, harness.Nodes(), harness.Records()), "") << step;
    ASSERT_EQ(harness.Find(newKey), victim);
    ASSERT_EQ(harness.Find(oldKey), kNoNode);
  }
  // Each eviction gives its entry back before the new key needs one, so 500 replacements never use
  // a 65th.
  EXPECT_EQ(search.Index().EntryCount(), 64u);
}

// With room for one record, the second Set must evict the first. The tree passes through empty,
// and node 0 returns as the root in entry 0.
TEST_F(RBTSearchTest, StoreOfOneRecordReinsertsTheVictimAsRoot) {
  RecordStore store;
  ASSERT_TRUE(store.Open(nullptr, 1, 1, 100, Flags::SearchRBT, 1, 0, nullptr, 1, 1, nullptr));
  ASSERT_TRUE(store.Set(UInt128(1, 0), ListOf({"one"}), true));
  ASSERT_TRUE(store.Set(UInt128(2, 0), ListOf({"two"}), true));
  // The cast yields null unless the flag really selected this strategy.
  const auto* search = dynamic_cast<const RBTSearch*>(Peer::Search(store));
  ASSERT_NE(search, nullptr);
  const auto& tree = search->Index();
  EXPECT_EQ(tree.Count(), 1u);
  EXPECT_EQ(tree.Root(), 0u);
  EXPECT_EQ(tree.Entry(0).key, 0u);
  StringList value;
  EXPECT_FALSE(store.Get(UInt128(1, 0), value));
  ASSERT_TRUE(store.Get(UInt128(2, 0), value));
  EXPECT_EQ(TextsOf(value), Texts{"two"});
}

TEST_F(RBTSearchTest, DeleteAndMarkReportMissingEntries) {
  RBTSearch search;
  ASSERT_TRUE(search.Init(4, 8, 0));
  StrategyHarness harness(search, 8);
  for (uint64_t k = 1; k <= 3; ++k) ASSERT_TRUE(harness.Add(UInt128(0, k)));
  const UInt128 two(0, 2);
  // This is an entry number in the tree, not a node number; the entry's key leads to node 1, the
  // second one added.
  const uint32_t entry = search.GetLocationOfIndex(&two, harness.Nodes());
  ASSERT_NE(entry, kNoNode);
  EXPECT_EQ(search.Index().Entry(entry).key, 1u);
  uint32_t node = kNoNode;
  // Starts as the opposite of the expected result, so the check proves that Delete wrote it. The
  // second call again expects the flag to flip.
  bool missing = true;
  ASSERT_TRUE(search.Delete(&two, harness.Nodes(), node, missing));
  EXPECT_EQ(node, 1u);
  EXPECT_FALSE(missing);
  EXPECT_FALSE(search.Delete(&two, harness.Nodes(), node, missing));
  EXPECT_TRUE(missing);
  EXPECT_EQ(search.GetLocationOfIndex(&two, harness.Nodes()), kNoNode);
  EXPECT_FALSE(search.MarkKeyAsDeleted(entry));  // already free
  const UInt128 one(0, 1);
  ASSERT_TRUE(search.MarkKeyAsDeleted(search.GetLocationOfIndex(&one, harness.Nodes())));
  EXPECT_EQ(harness.Find(one), kNoNode);
  EXPECT_EQ(harness.Find(UInt128(0, 3)), 2u);
  // Without a victim there is nothing to relink, so the call is refused.
  EXPECT_FALSE(search.OverwriteOldElement(kNoNode, harness.Nodes()));
}

}  // namespace
