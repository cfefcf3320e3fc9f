/*
 * Routes the library's dynamic memory through one switchable source, the host's allocator when one
 * is installed and the C runtime otherwise. The global new and delete operators are thin wrappers
 * that end in Allocate and Release, with an extra layer for alignments beyond the default. The
 * source is chosen afresh on each call and blocks carry no mark of their origin, so the allocator
 * must not change while blocks are outstanding.
 */
#include "module/module_heap.h"

#include <cstdint>
#include <cstdlib>
#include <new>

namespace QMT::Module::Heap {
namespace {

HostAllocator* hostAllocator = nullptr;

}  // namespace

void SetHostAllocator(HostAllocator* allocator) {
  hostAllocator = allocator;
}

void* Allocate(size_t size) {
  if (hostAllocator != nullptr) return hostAllocator->Alloc(size);
  return std::malloc(size);
}

void Release(void* block) {
  // Null is dropped here, so the host's Free is never handed a null block.
  if (block == nullptr) return;
  if (hostAllocator != nullptr) {
    uint64_t reserved = 0;
    hostAllocator->Free(block, &reserved);
    return;
  }
  std::free(block);
}

}  // namespace QMT::Module::Heap

// The library's global allocation operators. The link's version script keeps
// them local to the library, so the host's own operators are untouched and no
// block crosses from one heap to the other.
namespace {

using QMT::Module::Heap::Allocate;
using QMT::Module::Heap::Release;

// Aligned blocks keep the address of the underlying block just below the
// address they hand out.
void* AllocateAligned(size_t size, std::align_val_t alignmentValue) {
  const size_t alignment = static_cast<size_t>(alignmentValue);
  if (alignment <= alignof(std::max_align_t)) return Allocate(size);
  const size_t extra = alignment + sizeof(void*);
  // Keeps size + extra from wrapping round to a small request.
  if (size > SIZE_MAX - extra) return nullptr;
  void* raw = Allocate(size + extra);
  if (raw == nullptr) return nullptr;
  // Leaves room for one pointer, then rounds up to the alignment, which must be a power of two for
  // the mask to work. With 8-byte pointers, alignment 64 and raw 0x1010, the sum is 0x1057 and the
  // result 0x1040, with raw stored at 0x1038. The shift is at most 71 bytes, within the 72 of
  // extra.
  const uintptr_t aligned =
      (reinterpret_cast<uintptr_t>(raw) + sizeof(void*) + alignment - 1) & ~(alignment - 1);
  reinterpret_cast<void**>(aligned)[-1] = raw;
  return reinterpret_cast<void*>(aligned);
}

void ReleaseAligned(void* block, std::align_val_t alignment) {
  if (block == nullptr) return;
  // The test must mirror the one in AllocateAligned, since blocks of small alignment have no
  // stored address below them.
  if (static_cast<size_t>(alignment) <= alignof(std::max_align_t)) return Release(block);
  Release(static_cast<void**>(block)[-1]);
}

void* AllocateOrThrow(size_t size) {
  // A zero-size new must yield a non-null pointer, while malloc(0) may return null, so one byte is
  // requested instead.
  void* block = Allocate(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* AllocateAlignedOrThrow(size_t size, std::align_val_t alignment) {
  void* block = AllocateAligned(size == 0 ? 1 : size, alignment);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

void* operator new(size_t size) {
  return AllocateOrThrow(size);
}
void* operator new[](size_t size) {
  return AllocateOrThrow(size);
}
// The nothrow forms return null on failure, so they call the heap directly and bypass the throwing
// helpers.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size == 0 ? 1 : size);
}
void* operator new(size_t size, std::align_val_t alignment) {
  return AllocateAlignedOrThrow(size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment) {
  return AllocateAlignedOrThrow(size, alignment);
}
void* operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return AllocateAligned(size == 0 ? 1 : size, alignment);
}
void* operator new[](size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return AllocateAligned(size == 0 ? 1 : size, alignment);
}

void operator delete(void* block) noexcept {
  Release(block);
}
void operator delete[](void* block) noexcept {
  Release(block);
}
// The size is ignored because neither Free nor free needs it.
void operator delete(void* block, size_t) noexcept {
  Release(block);
}
void operator delete[](void* block, size_t) noexcept {
  Release(block);
}
// The language calls this form when a constructor throws inside a nothrow new expression.
void operator delete(void* block, const std::nothrow_t&) noexcept {
  Release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  Release(block);
}
// Aligned blocks must come back through these forms with their original alignment; the plain ones
// would release the shifted address instead of the underlying block.
void operator delete(void* block, std::align_val_t alignment) noexcept {
  ReleaseAligned(block, alignment);
}
void operator delete[](void* block, std::align_val_t alignment) noexcept {
  ReleaseAligned(block, alignment);
}
void operator delete(void* block, size_t, std::align_val_t alignment) noexcept {
  ReleaseAligned(block, alignment);
}
void operator delete[](void* block, size_t, std::align_val_t alignment) noexcept {
  ReleaseAligned(block, alignment);
}
void operator delete(void* block, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  ReleaseAligned(block, alignment);
}
void operator delete[](void* block, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  ReleaseAligned(block, alignment);
}
