// Descriptor: owns one open file descriptor and closes it when destroyed or
// reset, so that no way out of a function leaks one.
//
// Move-only; -1 means "none". Not thread-safe: one owner at a time. Where
// several parts must keep one descriptor open (an event's pidfd, held by the
// alert and the response), share it through std::shared_ptr<const
// Descriptor>.
#pragma once

#include <unistd.h>

#include <utility>

namespace Decoyd {

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int opened) : value(opened) {}
  ~Descriptor() { Reset(); }
  Descriptor(Descriptor&& other) noexcept : value(other.Release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int Get() const { return value; }
  bool Valid() const { return value >= 0; }
  // Gives up ownership: the caller closes what this answers.
  int Release() { return std::exchange(value, -1); }
  // Closes what is held and holds `opened` instead.
  void Reset(int opened = -1) {
    if (value >= 0) close(value);
    value = opened;
  }

 private:
  int value = -1;
};

}  // namespace Decoyd
