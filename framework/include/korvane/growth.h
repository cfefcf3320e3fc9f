// Growth policy of the framework's collections.
//
// `CalculateCollectionGrowth` answers the next capacity of a collection that
// must grow: the current capacity plus one step, never above `max`. A step is
// either a fixed number of elements or a percentage of the current capacity;
// a step that works out to 0 becomes 1, so a collection below its maximum
// always gains room. The sum is formed in 64 bits, so capacities near the top
// of the 32-bit range neither wrap nor exceed `max`.
//
// Thread safety: a pure function; callable from any thread.
#pragma once

#include <cstdint>

namespace Korvane::Collections::GrowType {

enum Type : uint32_t {
  kFixedStep = 0,  // step = parameter elements
  kPercent = 1,    // step = parameter percent of the capacity (of 1 when empty)
};

}  // namespace Korvane::Collections::GrowType

namespace Korvane::Internal {

// kPercent: step = floor(parameter / 100 * c), with c the capacity or 1 when
// the capacity is 0. kFixedStep (and any other type): step = parameter.
// Result: min(capacity + max(step, 1), max). When capacity is already at or
// above max the answer is max.
uint32_t CalculateCollectionGrowth(uint32_t capacity, uint32_t parameter,
                                   Collections::GrowType::Type type, uint32_t max);

}  // namespace Korvane::Internal
