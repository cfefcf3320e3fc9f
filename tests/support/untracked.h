// Marks the allocations of the calling thread as test bookkeeping (captured
// log records, copies made by helpers), which the code under test must not
// be charged for.
//
// While an `Untracked` lives, the test heap (test_heap.h) neither counts the
// thread's allocations nor fails them. In an executable without the test
// heap the guard has no effect, so helpers may use it unconditionally.
//
// Thread safety: the state is per thread; guards nest.
#pragma once

namespace TestSupport::Heap {

class Untracked {
 public:
  Untracked();
  ~Untracked();
  Untracked(const Untracked&) = delete;
  Untracked& operator=(const Untracked&) = delete;
};

// False while an Untracked lives on the calling thread.
bool Tracking();

}  // namespace TestSupport::Heap
