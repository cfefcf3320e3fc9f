// BoundedQueue: hands items from one thread to another without ever making
// the producer wait. A push onto a full queue is refused and counted; the
// consumer learns how many were refused when it takes the items. The lock is
// held only to move items in or out, never while anything else runs.
//
// The consumer polls `WakeDescriptor()` (an eventfd that becomes readable
// after a push onto an empty queue) instead of waiting on a condition, so that it can wait on
// other descriptors at the same time.
//
// Ownership: owns the items queued and the eventfd.
// Thread safety: any number of producers and consumers.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace Decoyd {

template <typename T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t maxItems)
      : capacity(maxItems), wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~BoundedQueue() {
    if (wake >= 0) close(wake);
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Queues `item`; false (and counted) when the queue is full.
  bool TryPush(T item) {
    bool wasEmpty = false;
    {
      std::lock_guard<std::mutex> guard(lock);
      if (items.size() >= capacity) {
        ++refused;
        return false;
      }
      wasEmpty = items.empty();
      items.push_back(std::move(item));
      deepest = std::max(deepest, items.size());
    }
    // The consumer takes everything at once, so only the first item after a
    // take needs to wake it.
    if (wasEmpty) Wake();
    return true;
  }
  // Queues as many of `batch` as there is room for, in order, waking the
  // consumer once for all of them; the rest are refused and counted. Answers
  // how many were refused.
  size_t TryPushAll(std::vector<T>& batch) {
    bool wasEmpty = false;
    size_t refusedNow = 0;
    {
      std::lock_guard<std::mutex> guard(lock);
      wasEmpty = items.empty();
      for (T& item : batch) {
        if (items.size() >= capacity) {
          ++refusedNow;
          continue;
        }
        items.push_back(std::move(item));
      }
      refused += refusedNow;
      deepest = std::max(deepest, items.size());
      wasEmpty = wasEmpty && !items.empty();
    }
    batch.clear();
    if (wasEmpty) Wake();
    return refusedNow;
  }
  // Makes the wake descriptor readable without queueing anything.
  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = write(wake, &one, sizeof one);
  }
  // Moves every queued item to the end of `into` and answers how many pushes
  // were refused since the previous call.
  uint64_t TakeAll(std::vector<T>& into) {
    uint64_t value = 0;
    [[maybe_unused]] const ssize_t ignored = read(wake, &value, sizeof value);
    std::lock_guard<std::mutex> guard(lock);
    for (T& item : items) into.push_back(std::move(item));
    items.clear();
    return std::exchange(refused, 0);
  }
  int WakeDescriptor() const { return wake; }
  // Items queued now, and the most there ever were at once.
  size_t Depth() const {
    std::lock_guard<std::mutex> guard(lock);
    return items.size();
  }
  size_t MaxDepth() const {
    std::lock_guard<std::mutex> guard(lock);
    return deepest;
  }

 private:
  const size_t capacity;
  const int wake;
  mutable std::mutex lock;
  std::deque<T> items;
  size_t deepest = 0;
  uint64_t refused = 0;
};

}  // namespace Decoyd
