// A stream over a byte vector in memory, for saving and loading stores
// without files. Reads stop at the end of the bytes (a short read answers
// false and reports what it took); writes past the end grow the vector.
// `failWritesAfter` makes every write from the nth on fail (0: never), so a
// save can be cut at any of its writes.
//
// Thread safety: none; one thread uses a stream at a time. The members are
// open so that a test can inspect or replace the bytes and the position.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "korvane/stream.h"

namespace StoreTesting {

class MemoryStream : public Korvane::OS::Stream {
 public:
  MemoryStream() = default;
  explicit MemoryStream(std::vector<uint8_t> content) : bytes(std::move(content)) {}

  bool Read(void* destination, uint64_t count, uint64_t* outCount) override {
    const uint64_t available = position < bytes.size() ? bytes.size() - position : 0;
    const uint64_t taken = count < available ? count : available;
    if (taken > 0) std::memcpy(destination, bytes.data() + position, taken);
    position += taken;
    if (outCount != nullptr) *outCount = taken;
    return taken == count;
  }
  bool Write(const void* source, uint64_t count, uint64_t* outCount) override {
    ++writes;
    if (failWritesAfter != 0 && writes >= failWritesAfter) return false;
    if (position + count > bytes.size()) bytes.resize(position + count);
    if (count > 0) std::memcpy(bytes.data() + position, source, count);
    position += count;
    if (outCount != nullptr) *outCount = count;
    return true;
  }
  uint64_t GetPosition() override { return position; }
  bool SetPosition(uint64_t offset) override {
    if (offset > bytes.size()) return false;
    position = offset;
    return true;
  }

  std::vector<uint8_t> bytes;
  uint64_t position = 0;
  uint32_t writes = 0;
  uint32_t failWritesAfter = 0;
};

}  // namespace StoreTesting
