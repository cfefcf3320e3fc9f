/*
 * Computes the next capacity of a growing collection, by a fixed step or by a percentage of the
 * current capacity, and caps it at the given maximum.
 */
#include "korvane/growth.h"

#include <algorithm>

namespace Korvane::Internal {

uint32_t CalculateCollectionGrowth(uint32_t capacity, uint32_t parameter,
                                   Collections::GrowType::Type type, uint32_t max) {
  uint64_t step = parameter;
  if (type == Collections::GrowType::kPercent) {
    const double base = capacity == 0 ? 1.0 : static_cast<double>(capacity);
    step = static_cast<uint64_t>(parameter / 100.0 * base);
  }
  // Five percent of 10 truncates to 0; without this the capacity would stay at 10.
  if (step == 0) step = 1;
  const uint64_t grown = static_cast<uint64_t>(capacity) + step;
  return static_cast<uint32_t>(std::min<uint64_t>(grown, max));
}

}  // namespace Korvane::Internal
