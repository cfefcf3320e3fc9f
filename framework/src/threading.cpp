/*
 * Wraps a heap-allocated std::recursive_mutex behind an opaque Mutex handle, so a thread that
 * already holds it can lock it again, and must then unlock it as many times.
 */
#include "korvane/threading.h"

#include <mutex>
#include <new>
#include <system_error>

#include "korvane/log.h"

namespace Korvane::OS::Threading {

namespace {

std::recursive_mutex* AsMutex(Mutex mutex) {
  return static_cast<std::recursive_mutex*>(mutex);
}

}  // namespace

Mutex MutexCreate() {
  auto* mutex = new (std::nothrow) std::recursive_mutex();
  if (mutex == nullptr) KLOG_ERROR("mutex allocation failed");
  return mutex;
}

bool MutexLock(Mutex mutex) {
  if (mutex == nullptr) return false;
  try {
    AsMutex(mutex)->lock();
  } catch (const std::system_error& error) {
    KLOG_ERROR("mutex lock refused", error.code().value());
    return false;
  }
  return true;
}

bool MutexUnlock(Mutex mutex) {
  if (mutex == nullptr) return false;
  AsMutex(mutex)->unlock();
  return true;
}

void MutexDestroy(Mutex mutex) {
  delete AsMutex(mutex);
}

MutexGuard::MutexGuard(Mutex target) : mutex(target), locked(MutexLock(target)) {}

MutexGuard::~MutexGuard() {
  // Skipped when the constructor's lock was refused or the mutex was null, because unlocking a
  // mutex the thread does not hold is undefined.
  if (locked) MutexUnlock(mutex);
}

}  // namespace Korvane::OS::Threading
