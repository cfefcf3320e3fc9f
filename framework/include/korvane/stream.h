// Korvane::OS::Stream: the abstract byte stream through which records are
// saved and loaded (a file, or storage managed by the host).
//
// Contract: the four operations below are the first four entries of the table
// of virtual operations, in this order; the destructor follows them. A stream
// has one current position; `Read` and `Write` move it by the bytes they
// transferred. Implementations never throw; they answer false on failure.
// Thread safety: a stream is used by one thread at a time.
#pragma once

#include <cstdint>

namespace Korvane::OS {

class Stream {
 public:
  // Reads `count` bytes into `destination`. True only when all of them were
  // read; `*outCount`, when given, receives the number actually read.
  virtual bool Read(void* destination, uint64_t count, uint64_t* outCount) = 0;
  // Writes `count` bytes from `source`. True only when all of them were
  // written; `*outCount`, when given, receives the number actually written.
  virtual bool Write(const void* source, uint64_t count, uint64_t* outCount) = 0;
  // The current offset from the start of the stream.
  virtual uint64_t GetPosition() = 0;
  // Moves to an absolute offset from the start.
  virtual bool SetPosition(uint64_t offset) = 0;
  virtual ~Stream() = default;
};

}  // namespace Korvane::OS
