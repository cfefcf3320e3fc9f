/*
 * Serves the global operator new and delete from malloc and free, with a header in front of each
 * block. The new forms go through Allocate, which asks Tracking() and then ShouldFail() before it
 * takes memory; the delete forms go through Free, which reads the header to undo what was counted.
 * Process-wide atomics carry the totals to the query functions and PeakMeter.
 */
#include "tests/support/test_heap.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace TestSupport::Heap {

namespace {

// Tracked allocations left until the failing one, that one included; 0 means disarmed.
std::atomic<uint64_t> armedCountdown{0};
std::atomic<bool> failureHappened{false};
std::atomic<uint64_t> allocations{0};
std::atomic<uint64_t> outstanding{0};
std::atomic<int> failingGuards{0};
std::atomic<uint64_t> liveBytes{0};
std::atomic<uint64_t> peakBytes{0};

// The header sits right in front of the block handed out; `offset` leads back
// to the start of the underlying malloc'ed area.
struct BlockHeader {
  uint64_t size;
  uint32_t offset;
  // Fixed when the block is made, so a block freed under a different Untracked state still
  // balances the counts.
  uint32_t tracked;
};

void RaisePeak(uint64_t live) {
  uint64_t peak = peakBytes.load();
  // A failed exchange reloads `peak`, so the loop also ends when another thread has stored one at
  // least as high.
  while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
  }
}

// True while a FailingAllocations lives, or when this allocation is the one
// armed to fail.
bool ShouldFail() {
  if (failingGuards.load() != 0) return true;
  uint64_t remaining = armedCountdown.load();
  while (remaining != 0) {
    // The exchange lets one thread take each step. Armed with 2, the next tracked allocation moves
    // 2 to 1 and succeeds, the one after moves 1 to 0 and fails, and later ones see 0 and pass.
    if (armedCountdown.compare_exchange_weak(remaining, remaining - 1)) {
      if (remaining == 1) {
        failureHappened.store(true);
        return true;
      }
      return false;
    }
  }
  return false;
}

void* Allocate(std::size_t size, std::size_t alignment) {
  const bool tracked = Tracking();
  // Untracked allocations skip ShouldFail, so they do not advance the countdown.
  if (tracked && ShouldFail()) return nullptr;
  if (alignment < alignof(std::max_align_t)) alignment = alignof(std::max_align_t);
  // The header needs its own aligned slot in front of the block.
  const std::size_t lead = alignment < sizeof(BlockHeader) ? sizeof(BlockHeader) : alignment;
  // The extra `alignment` bytes leave room to round up, and size 0 still takes one byte.
  void* area = std::malloc(lead + alignment + (size == 0 ? 1 : size));
  if (area == nullptr) return nullptr;
  auto address = reinterpret_cast<std::uintptr_t>(area) + lead;
  // Rounds up to a power-of-two alignment. With alignment 64 and an area at 0x1010, adding the
  // lead gives 0x1050, rounded to 0x1080, so the offset is 112.
  address = (address + alignment - 1) & ~(static_cast<std::uintptr_t>(alignment) - 1);
  auto* block = reinterpret_cast<void*>(address);
  auto* header = static_cast<BlockHeader*>(block) - 1;
  header->offset = static_cast<uint32_t>(address - reinterpret_cast<std::uintptr_t>(area));
  header->tracked = tracked ? 1 : 0;
  header->size = size;
  if (tracked) {
    allocations.fetch_add(1);
    outstanding.fetch_add(1);
    // fetch_add returns the total before this block, hence the second `size`.
    RaisePeak(liveBytes.fetch_add(size) + size);
  }
  return block;
}

void Free(void* block) noexcept {
  if (block == nullptr) return;
  const auto* header = static_cast<const BlockHeader*>(block) - 1;
  if (header->tracked != 0) {
    outstanding.fetch_sub(1);
    liveBytes.fetch_sub(header->size);
  }
  std::free(static_cast<char*>(block) - header->offset);
}

void* AllocateOrThrow(std::size_t size, std::size_t alignment) {
  void* block = Allocate(size, alignment);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

void FailAllocation(uint64_t nth) {
  // Cleared before arming, so a failure that follows at once is not wiped.
  failureHappened.store(false);
  armedCountdown.store(nth);
}

bool FailureHappened() {
  return failureHappened.load();
}
uint64_t Allocations() {
  return allocations.load();
}
uint64_t Outstanding() {
  return outstanding.load();
}

// Restarts the shared peak at the current level, so making a second meter disturbs the first.
PeakMeter::PeakMeter() : start(liveBytes.load()) {
  peakBytes.store(start);
}
uint64_t PeakMeter::Peak() const {
  const uint64_t peak = peakBytes.load();
  return peak > start ? peak - start : 0;
}

FailingAllocations::FailingAllocations() {
  failingGuards.fetch_add(1);
}
FailingAllocations::~FailingAllocations() {
  failingGuards.fetch_sub(1);
}

}  // namespace TestSupport::Heap

using TestSupport::Heap::Allocate;
using TestSupport::Heap::AllocateOrThrow;
using TestSupport::Heap::Free;

// Alignment 0 is raised in Allocate to that of std::max_align_t.
void* operator new(std::size_t size) {
  return AllocateOrThrow(size, 0);
}
void* operator new[](std::size_t size) {
  return AllocateOrThrow(size, 0);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size, 0);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size, 0);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return AllocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return AllocateOrThrow(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<std::size_t>(alignment));
}

void operator delete(void* block) noexcept {
  Free(block);
}
void operator delete[](void* block) noexcept {
  Free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  Free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  Free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  Free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  Free(block);
}
// The alignment is not needed: the header's offset already leads back to the area.
void operator delete(void* block, std::align_val_t) noexcept {
  Free(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
  Free(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
  Free(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
  Free(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  Free(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  Free(block);
}
