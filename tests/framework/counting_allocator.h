// Replaces the global allocation functions of a test executable so that tests
// can count allocations and make them fail. Include in exactly one source
// file of an executable.
//
// Thread safety: the counter and the switch are atomics; any thread may
// allocate while a test reads them.
#pragma once

#include <atomic>
#include <cstdlib>
#include <new>

namespace counting_allocator {

inline std::atomic<long> allocations{0};
inline std::atomic<bool> failing{false};

inline void* Allocate(std::size_t size) noexcept {
  if (failing.load()) return nullptr;
  allocations.fetch_add(1);
  return std::malloc(size == 0 ? 1 : size);
}

// Kept out of line so that the compiler does not pair a visible `free` with
// the `new` expressions of the tests.
[[gnu::noinline]] inline void Release(void* p) noexcept {
  std::free(p);
}

// Counts the allocations made during its lifetime; can make them fail.
class Scope {
 public:
  explicit Scope(bool fail = false) : start_(allocations.load()) { failing = fail; }
  ~Scope() { failing = false; }
  long Count() const { return allocations.load() - start_; }

 private:
  long start_;
};

}  // namespace counting_allocator

// The replacements below pair malloc with free on purpose; GCC sees the
// `new` expressions of the tests meet `free` after inlining.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
  void* p = counting_allocator::Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) {
  void* p = counting_allocator::Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return counting_allocator::Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return counting_allocator::Allocate(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}
