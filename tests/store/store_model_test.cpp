// Randomised sequences of Set, Get, Clear and Enumerate on stores of many
// shapes, checked after every step against a plain reference model (a map
// plus the write order) and against the store's invariants.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <map>
#include <random>
#include <string>

#include "log_capture.h"
#include "store/record_store.h"
#include "store_inspection.h"

namespace {

using namespace StoreTesting;
namespace Flags = Korvane::Collections::DB::StoreFlags;

// How the victim of a full store is picked; each rule is a pure function of
// (key, rank, count) so the model can apply it too.
enum class ChooserKind { kNone, kAlwaysFalse, kStopAtRank, kTrueAtRank, kByKey };

struct ChooserRule {
  ChooserKind kind = ChooserKind::kNone;
  uint32_t rank = 1;

  // The answer for one candidate; sets `stop` like a chooser would.
  bool Decide(const UInt128& key, uint32_t candidateRank, bool& stop) const {
    switch (kind) {
      case ChooserKind::kAlwaysFalse:
        return false;
      case ChooserKind::kStopAtRank:
        if (candidateRank == rank) stop = true;
        return false;
      case ChooserKind::kTrueAtRank:
        return candidateRank == rank;
      case ChooserKind::kByKey:
        return key.words[1] % 3 == 2;
      case ChooserKind::kNone:
        break;
    }
    return false;
  }

  RecordStore::VictimChooser Make() const {
    if (kind == ChooserKind::kNone) return {};
    return [rule = *this](const UInt128& key, const StringList&, uint32_t candidateRank, uint32_t,
                          bool& stop) { return rule.Decide(key, candidateRank, stop); };
  }
};

// The reference: records by key plus the write order, oldest first.
class Model {
 public:
  explicit Model(uint32_t maxRecords) : max(maxRecords) {}

  bool Set(const UInt128& key, const Texts& value, bool overwrite, const ChooserRule& rule) {
    auto found = records.find(key);
    if (found != records.end()) {
      if (!overwrite) return false;
      found->second = value;
      order.remove(key);
      order.push_back(key);
      return true;
    }
    if (records.size() == max) {
      UInt128 victim = order.front();
      if (rule.kind != ChooserKind::kNone) {
        bool stop = false;
        uint32_t rank = 1;
        for (const UInt128& candidate : order) {
          if (rule.Decide(candidate, rank++, stop)) {
            victim = candidate;
            break;
          }
          if (stop) break;
        }
      }
      records.erase(victim);
      order.remove(victim);
    }
    records[key] = value;
    order.push_back(key);
    return true;
  }

  void Clear() {
    records.clear();
    order.clear();
  }

  const Texts* Find(const UInt128& key) const {
    auto found = records.find(key);
    return found == records.end() ? nullptr : &found->second;
  }

  std::map<UInt128, Texts> records;
  std::list<UInt128> order;
  uint32_t max;
};

struct StoreShape {
  uint32_t maxRecords;
  uint32_t initialCapacity;
  uint32_t growthMode;
  uint32_t growth;
  bool withChoosers;
};

std::string Describe(const StoreShape& shape, uint32_t seed) {
  return "seed " + std::to_string(seed) + ", maxRecords " + std::to_string(shape.maxRecords) +
         ", initial " + std::to_string(shape.initialCapacity) + ", growthMode " +
         std::to_string(shape.growthMode) + ", growth " + std::to_string(shape.growth) +
         (shape.withChoosers ? ", choosers" : ", no chooser");
}

class Sequence {
 public:
  Sequence(const StoreShape& shape, uint32_t seed)
      : shape(shape), random(seed), model(shape.maxRecords) {}

  // Runs `steps` random operations; stops at the first divergence.
  void Run(int steps) {
    ASSERT_TRUE(store.Open(nullptr, shape.initialCapacity, shape.maxRecords, shape.growth,
                           Flags::SearchBinary | Flags::UseMutex, 1, 0, nullptr, shape.growthMode,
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
      const std::string problem = store.CheckInvariants();
      ASSERT_EQ(problem, "");
      ASSERT_EQ(store.Count(), model.records.size());
      ASSERT_EQ(store.KeysOldestFirst(),
                std::vector<UInt128>(model.order.begin(), model.order.end()));
    }
    store.Release();
  }

 private:
  uint32_t Draw(uint32_t n) { return static_cast<uint32_t>(random() % n); }

  // Keys from a pool about twice the store's size; keys sharing word 0 and
  // differing in word 1 exercise the second comparison.
  UInt128 DrawKey() {
    const uint64_t index = Draw(2 * shape.maxRecords + 2);
    return UInt128((index / 3) * 0x9E3779B97F4A7C15ull, index % 3 + (index & 1) * (1ull << 63));
  }

  Texts DrawValue() {
    Texts value(Draw(5));
    for (std::string& text : value) text = "c:\\folder\\" + std::to_string(random() % 100000);
    return value;
  }

  ChooserRule DrawRule() {
    if (!shape.withChoosers) return {};
    ChooserRule rule;
    rule.kind = static_cast<ChooserKind>(Draw(5));
    rule.rank = 1 + Draw(shape.maxRecords + 1);
    return rule;
  }

  void DoSet() {
    const UInt128 key = DrawKey();
    const Texts value = DrawValue();
    const bool overwrite = Draw(4) != 0;
    const ChooserRule rule = DrawRule();
    const StringList list = ListOf(value);
    const bool expected = model.Set(key, value, overwrite, rule);
    ASSERT_EQ(store.Set(key, list, overwrite, rule.Make()), expected);
  }

  void DoGet() {
    const UInt128 key = DrawKey();
    StringList out = ListOf({"untouched"});
    const Texts* expected = model.Find(key);
    ASSERT_EQ(store.Get(key, out), expected != nullptr);
    ASSERT_EQ(TextsOf(out), expected != nullptr ? *expected : Texts{"untouched"});
  }

  void DoEnumerate() {
    const bool newestFirst = Draw(2) == 1;
    const uint32_t stopAt = Draw(shape.maxRecords + 3);  // beyond count: never stops
    std::vector<std::pair<UInt128, Texts>> visited;
    uint32_t expectedVisit = 0;
    bool visitsInOrder = true;
    const bool result = store.Enumerate(
        [&](unsigned int visit, UInt128 key, const StringList& value, void* context) {
          visitsInOrder = visitsInOrder && visit == expectedVisit++ && context == this;
          visited.emplace_back(key, TextsOf(value));
          return visit != stopAt;
        },
        this, newestFirst);
    std::vector<std::pair<UInt128, Texts>> expected;
    for (const UInt128& key : model.order) expected.emplace_back(key, model.records[key]);
    if (newestFirst) std::reverse(expected.begin(), expected.end());
    const bool stops = stopAt < expected.size();
    if (stops) expected.resize(stopAt + 1);
    ASSERT_TRUE(visitsInOrder);
    ASSERT_EQ(result, !stops);
    ASSERT_EQ(visited, expected);
  }

  StoreShape shape;
  std::mt19937_64 random;
  Model model;
  InspectableStore store;
};

constexpr int kSeedsPerShape = 8;
constexpr int kSteps = 120;
// Percentages below 100 grow by less than one node from small capacities.
constexpr uint32_t kPercentGrowths[] = {100, 37, 250, 1};

TEST(StoreModelTest, RandomSequencesMatchTheReferenceModel) {
  TestSupport::LogCapture log;  // refusals log; keep them out of the output
  uint32_t seed = 1;
  for (uint32_t maxRecords = 1; maxRecords <= 40; ++maxRecords) {
    for (uint32_t growthMode : {0u, 1u}) {
      for (bool equalInitial : {false, true}) {
        for (bool withChoosers : {false, true}) {
          for (int repeat = 0; repeat < kSeedsPerShape; ++repeat, ++seed) {
            const uint32_t growth = growthMode == 1 ? kPercentGrowths[seed % 4] : 1 + seed % 5;
            const StoreShape shape{maxRecords, equalInitial ? maxRecords : 0, growthMode, growth,
                                   withChoosers};
            SCOPED_TRACE(Describe(shape, seed));
            Sequence(shape, seed).Run(kSteps);
            if (testing::Test::HasFatalFailure()) return;
          }
        }
      }
    }
  }
}

}  // namespace
