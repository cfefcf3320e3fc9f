// A failing allocator at every allocation of Open, of growth and of Set: the
// store stays consistent, reports failures truthfully and leaks nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/record_store.h"
#include "tests/store/store_inspection.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_heap.h"

namespace {

using namespace StoreTesting;
using Korvane::Log::kWarning;
namespace Heap = TestSupport::Heap;

constexpr uint32_t kEngineFlags = 0x1A01;

UInt128 Key(uint64_t i) {
  return UInt128(i * 0x9E3779B97F4A7C15ull, i);
}

Texts ValueFor(uint64_t i) {
  return {"c:\\users\\docs\\" + std::to_string(i), "second"};
}

// Opens `store` with `initial` nodes out of `max` and records keys 0..n-1.
void OpenAndFill(RecordStore& store, uint32_t initial, uint32_t max, uint64_t n) {
  ASSERT_TRUE(store.Open(nullptr, initial, max, 100, kEngineFlags, 3, 0, nullptr, 1, 1, nullptr));
  for (uint64_t i = 0; i < n; ++i) ASSERT_TRUE(store.Set(Key(i), ListOf(ValueFor(i)), false));
}

// Every record 0..n-1 except `absent` is there with its value.
void ExpectRecords(RecordStore& store, uint64_t n, uint64_t absent) {
  for (uint64_t i = 0; i < n; ++i) {
    StringList out;
    const bool present = store.Get(Key(i), out);
    EXPECT_EQ(present, i != absent) << "record " << i;
    if (present) {
      EXPECT_EQ(TextsOf(out), ValueFor(i)) << "record " << i;
    }
  }
}

class StoreFailureTest : public ::testing::Test {
 protected:
  void TearDown() override { Heap::FailAllocation(0); }

  // Runs `attempt` with the nth allocation failing, for n = 1, 2, ... until
  // an attempt no longer reaches the armed allocation. `attempt` answers the
  // operation's result; `check` inspects the aftermath.
  void AtEveryAllocation(const std::function<bool()>& prepare, const std::function<bool()>& attempt,
                         const std::function<void(bool)>& check) {
    for (uint64_t n = 1; n < 1000; ++n) {
      SCOPED_TRACE("failing allocation " + std::to_string(n));
      const uint64_t baseline = Heap::Outstanding();
      {
        RecordStore fresh;
        target = &fresh;
        ASSERT_TRUE(prepare());
        Heap::FailAllocation(n);
        const bool result = attempt();
        const bool failed = Heap::FailureHappened();
        Heap::FailAllocation(0);
        check(result);
        if (fresh.IsOpen()) {
          EXPECT_EQ(Peer::CheckInvariants(fresh), "");
        }
        if (!failed) {
          EXPECT_TRUE(result) << "an attempt without failure must succeed";
          target = nullptr;
          fresh.Release();
          EXPECT_EQ(Heap::Outstanding(), baseline);
          ++attempts;
          return;
        }
        fresh.Release();
        target = nullptr;
      }
      EXPECT_EQ(Heap::Outstanding(), baseline) << "leak after a failed allocation";
      ++attempts;
      if (testing::Test::HasFailure()) return;
    }
    FAIL() << "the operation never completed";
  }

  TestSupport::LogCapture log;
  RecordStore* target = nullptr;
  uint64_t attempts = 0;
};

TEST_F(StoreFailureTest, OpenFailsCleanlyAtEveryAllocation) {
  for (uint32_t flags : {kEngineFlags, 0x1u}) {
    SCOPED_TRACE(flags);
    AtEveryAllocation([] { return true; },
                      [&] {
                        log.Clear();
                        return target->Open(nullptr, 10, 1000, 100, flags, 3, 0, nullptr, 1, 1,
                                            nullptr);
                      },
                      [&](bool opened) {
                        if (opened) return;
                        EXPECT_FALSE(target->IsOpen());
                        EXPECT_FALSE(Peer::HasArrays(*target));
                        EXPECT_FALSE(Peer::HasMutex(*target));
                        // Each failure is logged (an error, or Open's warning
                        // for a strategy that could not be allocated).
                        EXPECT_FALSE(log.Levels().empty());
                      });
  }
  // Strategy, its index, node array, value block, and the mutex for UseMutex.
  EXPECT_EQ(attempts, 5u + 4u + 2u);
}

struct SetCase {
  const char* name;
  uint32_t initial, max;
  uint64_t filled;   // records 0..filled-1 before the Set
  uint64_t key;      // the key Set writes
  uint64_t evicted;  // the record a successful Set removes, or none
};

TEST_F(StoreFailureTest, SetStaysConsistentAtEveryAllocation) {
  constexpr uint64_t kNone = ~0ull;
  const std::vector<SetCase> cases = {
      {"insert that grows the store", 4, 100, 4, 4, kNone},
      {"insert that grows an empty store", 0, 100, 0, 0, kNone},
      {"insert into a never-used node", 8, 100, 3, 3, kNone},
      {"eviction reusing the oldest slot", 5, 5, 5, 7, 0},
      {"overwrite of a present key", 5, 5, 5, 2, kNone},
  };
  for (const SetCase& c : cases) {
    SCOPED_TRACE(c.name);
    const StringList value = ListOf({"c:\new\value-with-a-long-enough-text", "x", "y"});
    AtEveryAllocation(
        [&] {
          OpenAndFill(*target, c.initial, c.max, c.filled);
          log.Clear();
          return !testing::Test::HasFatalFailure();
        },
        [&] { return target->Set(Key(c.key), value, true); },
        [&](bool stored) {
          const bool wasPresent = c.key < c.filled;
          if (!stored) {
            // Refused: nothing changed, and the failure was logged.
            EXPECT_EQ(target->Count(), c.filled);
            ASSERT_FALSE(log.Levels().empty());
            EXPECT_EQ(log.Levels().back(), kWarning);
            ExpectRecords(*target, c.filled, kNone);
            return;
          }
          StringList out;
          EXPECT_TRUE(target->Get(Key(c.key), out));
          // Never the evicted or overwritten record's old value.
          EXPECT_EQ(TextsOf(out), TextsOf(value));
          for (uint64_t i = 0; i < c.filled; ++i) {
            if (i == c.key || i == c.evicted) continue;
            StringList other;
            EXPECT_TRUE(target->Get(Key(i), other)) << "record " << i;
            EXPECT_EQ(TextsOf(other), ValueFor(i)) << "record " << i;
          }
          if (c.evicted != kNone) {
            StringList gone;
            EXPECT_FALSE(target->Get(Key(c.evicted), gone));
          }
          EXPECT_EQ(target->Count(), wasPresent || c.evicted != kNone ? c.filled : c.filled + 1);
        });
    if (testing::Test::HasFailure()) return;
  }
  // Growth alone allocates the index, the nodes and the values, then the
  // value list (mutex, storage, texts): every case failed several times.
  EXPECT_GT(attempts, 3u * 5u);
}

}  // namespace
