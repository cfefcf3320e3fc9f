// The record store over each of its five search strategies: the same random
// sequences of Set, Get, Enumerate and Clear, with eviction, must give the
// answers and the record order of a plain reference model, and every
// strategy's structure must stay sound after every step.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/store/model_sequence.h"
#include "tests/support/log_capture.h"

namespace {

using namespace StoreTesting;
namespace Flags = Korvane::Collections::DB::StoreFlags;

struct Strategy {
  const char* name;
  uint32_t flag;
  KeyPool pool;
};

void PrintTo(const Strategy& strategy, std::ostream* out) {
  *out << strategy.name;
}

class StrategyConformanceTest : public ::testing::TestWithParam<Strategy> {
 protected:
  TestSupport::LogCapture log;  // keeps expected refusals off the console
};

TEST_P(StrategyConformanceTest, RandomSequencesMatchTheModel) {
  const std::vector<StoreShape> shapes = {
      {1, 0, 1, 100},  {1, 1, 1, 100},  {2, 0, 0, 1},     {7, 3, 1, 100},
      {64, 0, 1, 100}, {64, 64, 0, 10}, {300, 10, 1, 50},
  };
  const SequenceRules rules{GetParam().flag, GetParam().pool, ChooserDraw::kRankInOneSetOfThree, 3,
                            false};
  uint32_t evictions = 0;
  for (const StoreShape& shape : shapes) {
    for (uint32_t seed = 1; seed <= 2; ++seed) {
      SCOPED_TRACE(Describe(shape, seed));
      ModelSequence sequence(rules, shape, seed);
      sequence.Run(shape.maxRecords >= 64 ? 1500 : 400);
      if (HasFatalFailure()) return;
      evictions += sequence.Evictions();
    }
  }
  // The wide pool must really exercise eviction; the narrow one cannot.
  if (GetParam().pool == KeyPool::kWidePairs) {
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
                      Strategy{"BinaryEvicting", Flags::SearchBinary, KeyPool::kWidePairs},
                      Strategy{"LinearEvicting", Flags::SearchLinear, KeyPool::kWidePairs},
                      Strategy{"RBTEvicting", Flags::SearchRBT, KeyPool::kWidePairs},
                      Strategy{"HashMapEvicting", Flags::SearchHashMap, KeyPool::kWidePairs}),
    [](const ::testing::TestParamInfo<Strategy>& test) { return std::string(test.param.name); });

}  // namespace
