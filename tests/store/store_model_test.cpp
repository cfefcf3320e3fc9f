// Randomised sequences of Set, Get, Clear and Enumerate on binary-search
// stores of many shapes, with every kind of victim chooser and enumerations
// stopped early, checked after every step against the reference model and
// the store's invariants.
#include <gtest/gtest.h>

#include <string>

#include "tests/store/model_sequence.h"
#include "tests/support/log_capture.h"

namespace {

using namespace StoreTesting;
namespace Flags = Korvane::Collections::DB::StoreFlags;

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
          const SequenceRules rules{Flags::SearchBinary, KeyPool::kWideTriples,
                                    withChoosers ? ChooserDraw::kAnyRule : ChooserDraw::kNone, 4,
                                    true};
          for (int repeat = 0; repeat < kSeedsPerShape; ++repeat, ++seed) {
            const uint32_t growth = growthMode == 1 ? kPercentGrowths[seed % 4] : 1 + seed % 5;
            const StoreShape shape{maxRecords, equalInitial ? maxRecords : 0, growthMode, growth};
            SCOPED_TRACE(Describe(shape, seed) + (withChoosers ? ", choosers" : ", no chooser"));
            ModelSequence(rules, shape, seed).Run(kSteps);
            if (testing::Test::HasFatalFailure()) return;
          }
        }
      }
    }
  }
}

}  // namespace
