// The fault switch of the file-system layer: a test hook, not part of the
// host interface. A test arms a point, and the nth file operation of that
// kind then fails, in the test's own code and in a module it has loaded
// alike, since both ask the one switch in the shared library qmt.
//
// The switch exists only in builds configured with DECOY_FAULT_INJECTION
// (on when the tests are built); elsewhere the backend never asks it and
// qmt defines and exports none of these functions. Only test targets see
// this header, through the target qmt_fault_switch.
//
// A program run by a test is armed through its environment: QMT_FAULTS holds
// "point=nth" pairs separated by commas (points: create, open, write,
// flush, rename, delete, mkdir, host-append, host-replace, host-lock), read
// when libqmt is loaded; an unknown name is ignored.
//
// Thread safety: every function may be called from any thread (lock-free
// counters); when several threads reach an armed point at once, which of
// their calls is the nth is not defined, so arm a point only while one thread
// uses it.
#pragma once

#include <cstdint>

#include "qmt/export.h"

namespace Korvane::Platform {

// File-system operations that a test can make fail.
enum class FaultPoint : uint32_t {
  kCreate = 0,  // creating or truncating a file
  kOpen = 1,    // opening an existing file
  kWrite = 2,   // writing to a file
  kFlush = 3,   // flushing a file to stable storage
  kRename = 4,  // moving a file
  kDelete = 5,  // deleting a file
  kMakeDirectory = 6,
  // decoyd's own files, apart from the module's: appending to the alert
  // file, replacing a file whole (installed rules, the sightings), taking
  // the instance lock.
  kHostAppend = 7,
  kHostReplace = 8,
  kHostLock = 9,
  kCount = 10
};

// From now on, the nth call (1 = the next one) at this point fails. Resets the
// point's call counter.
QMT_API void ArmFault(FaultPoint point, uint32_t nth);
// Clears every armed fault and every counter.
QMT_API void DisarmFaults();
// Called by the file-system backend before each operation: counts the call and
// answers true when this call is to fail.
QMT_API bool ShouldFail(FaultPoint point);
// Calls counted at a point since it was last armed or disarmed.
QMT_API uint32_t FaultCalls(FaultPoint point);

}  // namespace Korvane::Platform
