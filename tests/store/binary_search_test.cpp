// BinarySearch on its own, against a node array made by the test.
#include "store/binary_search.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/test_heap.h"

namespace {

using Korvane::Collections::DB::kNoNode;
using Korvane::Collections::DB::StorageNode;
using Korvane::Collections::DB::Base::BinarySearch;
using Korvane::Log::kError;
using Korvane::Types::UInt128;
using Levels = std::vector<uint32_t>;

// The index stores node numbers only. Keys stay in the node array owned by the test, which is
// therefore passed to each lookup.
class BinarySearchTest : public ::testing::Test {
 protected:
  void TearDown() override { TestSupport::Heap::FailAllocation(0); }

  // Gives node i key keys[i] and indexes it the way the store does.
  void Index(const std::vector<UInt128>& keys) {
    // Four spare nodes are added, and the index is given the same size: three keys make a capacity
    // of 7.
    nodes.resize(keys.size() + 4);
    ASSERT_TRUE(search.Init(static_cast<uint32_t>(nodes.size()), 100, 0));
    for (uint32_t i = 0; i < keys.size(); ++i) {
      nodes[i].key = keys[i];
      // The lookup must come directly before the insertion. InsertNewElement receives a node
      // number but no key, so it relies on the position this search left behind. The result also
      // confirms that the key is not present yet.
      ASSERT_EQ(search.GetLocation(&keys[i], nodes.data()), kNoNode);
      ASSERT_TRUE(search.InsertNewElement(i));
    }
  }

  std::vector<uint32_t> Sorted() const {
    return std::vector<uint32_t>(search.Sorted(), search.Sorted() + search.Count());
  }

  TestSupport::LogCapture log;
  BinarySearch search;
  std::vector<StorageNode> nodes;
};

// An index of capacity 0 is allowed. The node array is empty here as well, so the lookup must
// answer without reading a node; position 0 is where the first key would go.
TEST_F(BinarySearchTest, EmptyIndexFindsNothingAtPositionZero) {
  ASSERT_TRUE(search.Init(0, 10, 77));
  EXPECT_EQ(search.userData, 77u);
  const UInt128 key(5, 5);
  EXPECT_EQ(search.GetLocation(&key, nodes.data()), kNoNode);
  EXPECT_EQ(search.LastPosition(), 0u);
}

// Words compare as unsigned numbers, so 0x8000000000000000 sorts last rather than first. Word 1
// decides only between equal first words: the keys of nodes 0, 5 and 2 all start with 5 and are
// ordered by 0, 1 and the largest value.
TEST_F(BinarySearchTest, KeepsKeysAscendingByWordZeroThenWordOne) {
  Index({{5, 0}, {1, 9}, {5, 0xFFFFFFFFFFFFFFFFull}, {1, 2}, {0x8000000000000000ull, 0}, {5, 1}});
  EXPECT_EQ(Sorted(), (std::vector<uint32_t>{3, 1, 0, 5, 2, 4}));
  // Position is where the key sits or, when node is kNoNode, where it would have to be inserted.
  struct Probe {
    UInt128 key;
    uint32_t node, position;
  };
  const std::vector<Probe> probes = {
      {{0, 0}, kNoNode, 0},  // smaller than all
      {{1, 2}, 3, 0},
      {{1, 3}, kNoNode, 1},
      {{5, 1}, 5, 3},
      {{5, 2}, kNoNode, 4},  // between word-1 neighbours
      {{0x8000000000000000ull, 0}, 4, 5},
      {{0xFFFFFFFFFFFFFFFFull, 0}, kNoNode, 6},  // larger than all: count
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(testing::Message() << std::hex << p.key.words[0] << ":" << p.key.words[1]);
    EXPECT_EQ(search.GetLocation(&p.key, nodes.data()), p.node);
    EXPECT_EQ(search.LastPosition(), p.position);
  }
}

struct OverwriteCase {
  const char* name;
  uint32_t victim;
  UInt128 newKey;
  std::vector<uint32_t> expected;
};

// Moving up needs a correction, because taking the victim out shifts the later entries down. For
// key 45 the lookup gives position 4; with node 1 removed from position 1, it lands at 3. Moving
// down needs none: key 15 gives position 1, and node 3 goes there.
TEST_F(BinarySearchTest, OverwriteMovesTheVictimToTheNewKeysPlace) {
  // Node i holds key 10 * (i + 1): sorted order is 0, 1, 2, 3, 4.
  const std::vector<OverwriteCase> cases = {
      {"smallest becomes largest", 0, {99, 0}, {1, 2, 3, 4, 0}},
      {"largest becomes smallest", 4, {1, 0}, {4, 0, 1, 2, 3}},
      {"middle moves up", 1, {45, 0}, {0, 2, 3, 1, 4}},
      {"middle moves down", 3, {15, 0}, {0, 3, 1, 2, 4}},
      {"target equals place", 2, {25, 0}, {0, 1, 2, 3, 4}},
      {"target just above place", 2, {35, 0}, {0, 1, 2, 3, 4}},
  };
  for (const OverwriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new index, since the previous one left its order and a changed key
    // behind.
    search.Release();
    Index({{10, 0}, {20, 0}, {30, 0}, {40, 0}, {50, 0}});
    // Sets the target position that OverwriteOldElement uses. The victim's node still holds its
    // old key until after that call.
    ASSERT_EQ(search.GetLocation(&c.newKey, nodes.data()), kNoNode);
    ASSERT_TRUE(search.OverwriteOldElement(c.victim, nodes.data()));
    EXPECT_EQ(Sorted(), c.expected);
    // Once the store writes the new key, the index is ordered and finds it.
    nodes[c.victim].key = c.newKey;
    EXPECT_EQ(search.GetLocation(&c.newKey, nodes.data()), c.victim);
    for (uint32_t p = 1; p < search.Count(); ++p) {
      EXPECT_LT(nodes[search.Sorted()[p - 1]].key, nodes[search.Sorted()[p]].key);
    }
  }
}

// Requests at or below the capacity succeed and change nothing. A failed growth keeps the old
// block, which the unchanged Sorted() pointer proves, so the index remains usable and the same
// request can be repeated.
TEST_F(BinarySearchTest, GrowKeepsEntriesAndFailsCleanly) {
  Index({{3, 0}, {1, 0}, {2, 0}});
  const uint32_t capacity = search.Capacity();
  EXPECT_TRUE(search.Grow(capacity, 0));
  EXPECT_TRUE(search.Grow(1, 0));
  EXPECT_EQ(search.Capacity(), capacity);
  const uint32_t* before = search.Sorted();
  TestSupport::Heap::FailAllocation(1);
  EXPECT_FALSE(search.Grow(50, 0));
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, kError);
  EXPECT_EQ(records[0].Number(0), 50u);
  EXPECT_EQ(search.Sorted(), before);
  EXPECT_EQ(search.Capacity(), capacity);
  ASSERT_TRUE(search.Grow(50, 0));
  EXPECT_EQ(search.Capacity(), 50u);
  EXPECT_EQ(Sorted(), (std::vector<uint32_t>{1, 2, 0}));
  // The object itself plus 50 slots of 4 bytes each, which is 200.
  EXPECT_EQ(search.GetMemoryUsage(), sizeof(BinarySearch) + 200);
}

TEST_F(BinarySearchTest, InitAllocationFailureLogsTheCapacity) {
  TestSupport::Heap::FailAllocation(1);
  EXPECT_FALSE(search.Init(12, 100, 0));
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, kError);
  EXPECT_EQ(records[0].Number(0), 12u);
  EXPECT_EQ(search.Capacity(), 0u);
}

// InsertNewElement does not grow the index; the caller has to call Grow before adding to a full
// one.
TEST_F(BinarySearchTest, InsertionIntoAFullIndexIsRefused) {
  ASSERT_TRUE(search.Init(1, 10, 0));
  ASSERT_TRUE(search.InsertNewElement(0));
  EXPECT_FALSE(search.InsertNewElement(1));
  EXPECT_EQ(log.Levels(), Levels{kError});
  EXPECT_EQ(search.Count(), 1u);
}

TEST_F(BinarySearchTest, DeleteAndPositionLookups) {
  Index({{3, 0}, {1, 0}, {2, 0}});
  const UInt128 missing(9, 9);
  EXPECT_EQ(search.GetLocationOfIndex(&missing, nodes.data()), kNoNode);
  EXPECT_EQ(log.Levels(), Levels{kError});
  log.Clear();
  const UInt128 two(2, 0);
  // The result is a position in the sorted order, not a node number: key 2 is at position 1 but
  // belongs to node 2. A missing key is logged as an error here, while Delete reports it only
  // through its flag.
  EXPECT_EQ(search.GetLocationOfIndex(&two, nodes.data()), 1u);
  uint32_t node = 0;
  // Starts as true so that the check below proves Delete wrote to it.
  bool wasMissing = true;
  EXPECT_TRUE(search.Delete(&two, nodes.data(), node, wasMissing));
  EXPECT_EQ(node, 2u);
  EXPECT_FALSE(wasMissing);
  EXPECT_EQ(Sorted(), (std::vector<uint32_t>{1, 0}));
  EXPECT_FALSE(search.Delete(&two, nodes.data(), node, wasMissing));
  EXPECT_TRUE(wasMissing);
  EXPECT_TRUE(log.Records().empty());
}

// MarkKeyAsDeleted takes positions, which equal the node numbers here because the keys were added
// in ascending order. Marking does not shift entries: position 2 still means node 2 after position
// 0 is marked. Compact then removes both in one pass.
TEST_F(BinarySearchTest, MarkThenCompactKeepsTheRestInOrder) {
  Index({{1, 0}, {2, 0}, {3, 0}, {4, 0}});
  EXPECT_TRUE(search.MarkKeyAsDeleted(0));
  EXPECT_TRUE(search.MarkKeyAsDeleted(2));
  // Four entries make 3 the last valid position.
  EXPECT_FALSE(search.MarkKeyAsDeleted(4));
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, kError);
  EXPECT_EQ(records[0].Number(0), 4u);
  EXPECT_TRUE(search.Compact());
  EXPECT_EQ(Sorted(), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(search.LastPosition(), 2u);
}

// After Reset the nodes still hold their keys, yet the lookup finds nothing because only indexed
// nodes are searched. Release also gives up the memory, leaving a null Sorted() pointer.
TEST_F(BinarySearchTest, ResetForgetsEntriesAndKeepsMemoryReleaseFreesIt) {
  Index({{1, 0}, {2, 0}});
  const uint32_t capacity = search.Capacity();
  search.Reset();
  EXPECT_EQ(search.Count(), 0u);
  EXPECT_EQ(search.Capacity(), capacity);
  const UInt128 one(1, 0);
  EXPECT_EQ(search.GetLocation(&one, nodes.data()), kNoNode);
  search.Release();
  EXPECT_EQ(search.Capacity(), 0u);
  EXPECT_EQ(search.Sorted(), nullptr);
}

}  // namespace
