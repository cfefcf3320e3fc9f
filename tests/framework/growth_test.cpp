#include "korvane/growth.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using Korvane::Collections::GrowType::kFixedStep;
using Korvane::Collections::GrowType::kPercent;
using Korvane::Collections::GrowType::Type;
using Korvane::Internal::CalculateCollectionGrowth;

struct GrowthCase {
  uint32_t capacity;
  uint32_t parameter;
  Type type;
  uint32_t max;
  uint32_t expected;
};

class GrowthTable : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(GrowthTable, AnswersTheNextCapacity) {
  const GrowthCase& c = GetParam();
  EXPECT_EQ(CalculateCollectionGrowth(c.capacity, c.parameter, c.type, c.max), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GrowthTable,
    ::testing::Values(
        // Percent of an empty collection is taken of 1, and a zero step is 1.
        GrowthCase{0, 100, kPercent, 256, 1}, GrowthCase{0, 150, kPercent, 256, 1},
        GrowthCase{0, 250, kPercent, 256, 2}, GrowthCase{10, 100, kPercent, 256, 20},
        GrowthCase{10, 150, kPercent, 256, 25}, GrowthCase{3, 50, kPercent, 256, 4},
        GrowthCase{1, 10, kPercent, 256, 2}, GrowthCase{7, 0, kPercent, 256, 8},
        // Clamped at the maximum, including a capacity already above it.
        GrowthCase{200, 150, kPercent, 256, 256}, GrowthCase{256, 150, kPercent, 256, 256},
        GrowthCase{300, 10, kFixedStep, 256, 256},
        // Fixed steps, zero becoming one.
        GrowthCase{0, 16, kFixedStep, 256, 16}, GrowthCase{5, 0, kFixedStep, 256, 6},
        GrowthCase{250, 16, kFixedStep, 256, 256},
        // Near the top of the 32-bit range nothing wraps.
        GrowthCase{0xFFFFFFF0u, 0x100, kFixedStep, 0xFFFFFFFFu, 0xFFFFFFFFu},
        GrowthCase{0x80000000u, 100, kPercent, 0xFFFFFFFFu, 0xFFFFFFFFu},
        GrowthCase{0xFFFFFFFFu, 0xFFFFFFFFu, kPercent, 0xFFFFFFFFu, 0xFFFFFFFFu},
        GrowthCase{0x10000000u, 100, kPercent, 0xF0000000u, 0x20000000u}));

}  // namespace
