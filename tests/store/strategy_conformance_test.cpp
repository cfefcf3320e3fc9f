// The record store over each of its five search strategies: the same random
// sequences of Set, Get, Enumerate and Clear, with eviction, must give the
// answers and the record order of a plain reference model, and every
// strategy's structure must stay sound after every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <list>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "log_capture.h"
#include "store/record_store.h"
#include "store_inspection.h"
#include "strategy_checks.h"

namespace {

using namespace StoreTesting;
using StrategyChecks::CheckStrategy;
namespace Flags = Korvane::Collections::DB::StoreFlags;

// The reference: records by key and the write order, oldest first. A full
// store evicts the record of rank `victimRank` (1 = oldest) when that rank
// exists, else the oldest.
class Model {
 public:
  explicit Model(uint32_t maxRecords) : max(maxRecords) {}

  bool Set(const UInt128& key, const Texts& value, bool overwrite, uint32_t victimRank) {
    auto found = records.find(key);
    if (found != records.end()) {
      if (!overwrite) return false;
      found->second = value;
      order.remove(key);
      order.push_back(key);
      return true;
    }
    if (records.size() == max) {
      auto victim = order.begin();
      if (victimRank >= 1 && victimRank <= order.size()) std::advance(victim, victimRank - 1);
      records.erase(*victim);
      order.erase(victim);
    }
    records[key] = value;
    order.push_back(key);
    return true;
  }

  void Clear() {
    records.clear();
    order.clear();
  }

  std::map<UInt128, Texts> records;
  std::list<UInt128> order;
  uint32_t max;
};

// Which keys a sequence draws from.
enum class KeyPool {
  // Low 32 bits below maxRecords, one key per value of those bits: every
  // strategy, IndexSearch included, sees the same records. A full store
  // already holds every such key, so no eviction happens.
  kBelowMaxRecords,
  // About twice as many keys as records, pairs sharing word 0 and differing
  // in word 1: eviction on every strategy that compares whole keys.
  kWide,
};

struct Strategy {
  const char* name;
  uint32_t flag;
  KeyPool pool;
};

void PrintTo(const Strategy& strategy, std::ostream* out) {
  *out << strategy.name;
}

struct Shape {
  uint32_t maxRecords;
  uint32_t initialCapacity;
  uint32_t growthMode;
  uint32_t growth;
};

uint64_t Mix(uint64_t x) {
  x ^= x >> 31;
  x *= 0x7fb5d329728ea185ull;
  x ^= x >> 27;
  return x * 0x81dadef4bc2dd44dull;
}

class Sequence {
 public:
  Sequence(const Strategy& strategy, const Shape& shape, uint32_t seed)
      : strategy(strategy), shape(shape), random(seed), model(shape.maxRecords) {}

  void Run(int steps) {
    ASSERT_TRUE(store.Open(nullptr, shape.initialCapacity, shape.maxRecords, shape.growth,
                           strategy.flag | Flags::UseMutex, 1, 0, nullptr, shape.growthMode,
                           0xFFFFFFFFu, nullptr));
    for (int step = 0; step < steps; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const uint32_t action = Draw(100);
      if (action < 55) {
        DoSet();
      } else if (action < 80) {
        DoGet();
      } else if (action < 97) {
        DoEnumerate();
      } else {
        ASSERT_TRUE(store.Clear());
        model.Clear();
      }
      if (testing::Test::HasFatalFailure()) return;
      ASSERT_EQ(store.CheckInvariants(), "");
      ASSERT_EQ(StrategyProblem(), "");
      ASSERT_EQ(store.Count(), model.records.size());
      ASSERT_EQ(store.KeysOldestFirst(),
                std::vector<UInt128>(model.order.begin(), model.order.end()));
    }
    store.Release();
  }

  uint32_t Evictions() const { return evicted; }

 private:
  uint32_t Draw(uint32_t n) { return static_cast<uint32_t>(random() % n); }

  UInt128 DrawKey() {
    if (strategy.pool == KeyPool::kBelowMaxRecords) {
      const uint64_t low = Draw(shape.maxRecords);
      return UInt128(low | (Mix(low) << 32), Mix(low + 1));
    }
    const uint64_t index = Draw(2 * shape.maxRecords + 3);
    return UInt128(Mix(index / 2), (index & 1) != 0 ? Mix(index) : 0);
  }

  Texts DrawValue() {
    Texts value(Draw(4));
    for (std::string& text : value) text = "c:\\d\\" + std::to_string(random() % 100000);
    return value;
  }

  void DoSet() {
    const UInt128 key = DrawKey();
    const Texts value = DrawValue();
    const bool overwrite = Draw(4) != 0;
    // Rank 0: no chooser; otherwise a chooser that picks that rank.
    const uint32_t rank = Draw(3) == 0 ? 1 + Draw(shape.maxRecords + 1) : 0;
    RecordStore::VictimChooser chooser;
    if (rank != 0) {
      chooser = [rank](const UInt128&, const StringList&, uint32_t candidate, uint32_t, bool&) {
        return candidate == rank;
      };
    }
    const bool full = model.records.size() == shape.maxRecords;
    const bool isNew = model.records.count(key) == 0;
    const bool expected = model.Set(key, value, overwrite, rank);
    ASSERT_EQ(store.Set(key, ListOf(value), overwrite, chooser), expected);
    if (full && isNew) ++evicted;
  }

  void DoGet() {
    const UInt128 key = DrawKey();
    StringList out = ListOf({"untouched"});
    auto found = model.records.find(key);
    ASSERT_EQ(store.Get(key, out), found != model.records.end());
    ASSERT_EQ(TextsOf(out), found != model.records.end() ? found->second : Texts{"untouched"});
  }

  void DoEnumerate() {
    const bool newestFirst = Draw(2) == 1;
    std::vector<std::pair<UInt128, Texts>> visited;
    ASSERT_TRUE(store.Enumerate(
        [&](unsigned int, UInt128 key, const StringList& value, void*) {
          visited.emplace_back(key, TextsOf(value));
          return true;
        },
        nullptr, newestFirst));
    std::vector<std::pair<UInt128, Texts>> expected;
    for (const UInt128& key : model.order) expected.emplace_back(key, model.records[key]);
    if (newestFirst) std::reverse(expected.begin(), expected.end());
    ASSERT_EQ(visited, expected);
  }

  std::string StrategyProblem() const {
    if (store.Capacity() == 0) return {};
    std::vector<uint32_t> records;
    for (uint32_t i = store.Head(); i != kNoNode; i = store.Node(i).next) records.push_back(i);
    return CheckStrategy(store.Search(), &store.Node(0), records);
  }

  const Strategy strategy;
  const Shape shape;
  std::mt19937_64 random;
  Model model;
  InspectableStore store;
  uint32_t evicted = 0;
};

class StrategyConformanceTest : public ::testing::TestWithParam<Strategy> {
 protected:
  TestSupport::LogCapture log;  // keeps expected refusals off the console
};

TEST_P(StrategyConformanceTest, RandomSequencesMatchTheModel) {
  const std::vector<Shape> shapes = {
      {1, 0, 1, 100},  {1, 1, 1, 100},  {2, 0, 0, 1},     {7, 3, 1, 100},
      {64, 0, 1, 100}, {64, 64, 0, 10}, {300, 10, 1, 50},
  };
  uint32_t evictions = 0;
  for (const Shape& shape : shapes) {
    for (uint32_t seed = 1; seed <= 2; ++seed) {
      SCOPED_TRACE("maxRecords " + std::to_string(shape.maxRecords) + ", initial " +
                   std::to_string(shape.initialCapacity) + ", seed " + std::to_string(seed));
      Sequence sequence(GetParam(), shape, seed);
      sequence.Run(shape.maxRecords >= 64 ? 1500 : 400);
      if (HasFatalFailure()) return;
      evictions += sequence.Evictions();
    }
  }
  // The wide pool must really exercise eviction; the narrow one cannot.
  if (GetParam().pool == KeyPool::kWide) {
    EXPECT_GT(evictions, 100u);
  } else {
    EXPECT_EQ(evictions, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    AllStrategies, StrategyConformanceTest,
    ::testing::Values(Strategy{"Binary", Flags::SearchBinary, KeyPool::kBelowMaxRecords},
                      Strategy{"Index", Flags::SearchIndex, KeyPool::kBelowMaxRecords},
                      Strategy{"Linear", Flags::SearchLinear, KeyPool::kBelowMaxRecords},
                      Strategy{"RBT", Flags::SearchRBT, KeyPool::kBelowMaxRecords},
                      Strategy{"HashMap", Flags::SearchHashMap, KeyPool::kBelowMaxRecords},
                      Strategy{"BinaryEvicting", Flags::SearchBinary, KeyPool::kWide},
                      Strategy{"LinearEvicting", Flags::SearchLinear, KeyPool::kWide},
                      Strategy{"RBTEvicting", Flags::SearchRBT, KeyPool::kWide},
                      Strategy{"HashMapEvicting", Flags::SearchHashMap, KeyPool::kWide}),
    [](const ::testing::TestParamInfo<Strategy>& info) { return std::string(info.param.name); });

}  // namespace
