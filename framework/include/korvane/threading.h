// Mutexes of the framework, behind an opaque handle.
//
// A `Mutex` is created with `MutexCreate` and must be released with
// `MutexDestroy` by its owner, after every thread has stopped using it and
// while no thread holds it. The mutex is recursive: the thread that holds it
// may lock it again, and must unlock it as many times as it locked it before
// another thread can take it. Only the holding thread may unlock it.
//
// Thread safety: `MutexLock` and `MutexUnlock` may be called from any thread
// on a live handle; `MutexCreate` and `MutexDestroy` are not synchronised
// with uses of the same handle. No function throws.
#pragma once

namespace Korvane::OS::Threading {

using Mutex = void*;

// A new unlocked mutex, or null when it cannot be allocated (logged).
Mutex MutexCreate();

// Blocks until the calling thread holds the mutex. False for a null handle or
// when the system refuses the lock.
bool MutexLock(Mutex mutex);

// Releases one level of the calling thread's hold. False for a null handle.
bool MutexUnlock(Mutex mutex);

// Frees the mutex; a null handle is ignored.
void MutexDestroy(Mutex mutex);

// Holds a mutex for the lifetime of the guard: locks in the constructor when
// the handle is not null and unlocks in the destructor when the lock was
// taken. Neither copyable nor movable; the mutex must outlive the guard.
class MutexGuard {
 public:
  explicit MutexGuard(Mutex target);
  ~MutexGuard();
  MutexGuard(const MutexGuard&) = delete;
  MutexGuard& operator=(const MutexGuard&) = delete;

  // True when the guard holds its mutex (false for a null handle).
  bool IsLocked() const { return locked; }

 private:
  Mutex mutex;
  bool locked;
};

}  // namespace Korvane::OS::Threading
