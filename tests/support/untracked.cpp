/*
 * Keeps a per-thread depth of nested guards; Tracking() is true only at depth zero.
 */
#include "tests/support/untracked.h"

namespace TestSupport::Heap {

namespace {
thread_local int untrackedDepth = 0;
}  // namespace

Untracked::Untracked() {
  ++untrackedDepth;
}

Untracked::~Untracked() {
  --untrackedDepth;
}

bool Tracking() {
  return untrackedDepth == 0;
}

}  // namespace TestSupport::Heap
