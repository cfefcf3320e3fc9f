// A counting, failure-injecting replacement of the global operator new and
// delete for in-process tests.
//
// Linking `decoy_test_support` into a test executable replaces every form of
// the global operator new and delete (plain, array, nothrow, aligned, sized).
// Each block carries a small header that records whether it is tracked, so
// the counts stay exact however blocks are allocated and freed:
//   - `Outstanding()` is the number of tracked blocks not yet freed; compare
//     it before and after an operation to find leaks;
//   - `AllocationCounter` counts the tracked allocations made while it lives;
//   - `PeakMeter` measures the most tracked bytes (as requested, without the
//     allocator's own overhead) held at once beyond those held when it was
//     made; one meter at a time;
//   - `FailAllocation(n)` makes the nth tracked allocation from now fail
//     (1 = the next one), and a `FailingAllocations` guard makes every one
//     fail while it lives: the nothrow forms answer null, the throwing forms
//     throw std::bad_alloc as the standard requires;
//   - allocations made while an `Untracked` guard (untracked.h) lives on the
//     calling thread (log capture, test bookkeeping) are neither counted nor
//     failed.
//
// Thread safety: all functions may be called from any thread; the counters
// and the armed failure are process-wide atomics, `Untracked` is per thread.
// Arm a failure only while one thread allocates, or the victim is whichever
// thread comes first.
#pragma once

#include <cstdint>

#include "tests/support/untracked.h"

namespace TestSupport::Heap {

// Arms the nth tracked allocation from now (1 = the next) to fail; 0 disarms.
void FailAllocation(uint64_t nth);
// True when the armed failure has happened since it was last armed.
bool FailureHappened();
// Tracked allocations made since the process started (failed ones excluded).
uint64_t Allocations();
// Tracked blocks allocated and not yet freed.
uint64_t Outstanding();

// Counts the tracked allocations that any thread makes while it lives.
class AllocationCounter {
 public:
  AllocationCounter() : start(Allocations()) {}
  uint64_t Count() const { return Allocations() - start; }

 private:
  uint64_t start;
};

// The peak of the tracked bytes held at once since construction, counted
// from the bytes held at construction.
class PeakMeter {
 public:
  PeakMeter();
  uint64_t Peak() const;

 private:
  uint64_t start;
};

// While an object of this class lives, every tracked allocation of every
// thread fails; an armed `FailAllocation` countdown does not advance. Nests.
class FailingAllocations {
 public:
  FailingAllocations();
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

}  // namespace TestSupport::Heap
