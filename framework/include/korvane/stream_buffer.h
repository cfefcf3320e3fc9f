// A forward reader over a window of bytes.
//
// The window is either part of a `Buffer`'s content or caller memory. The
// reader copies nothing: the bytes must stay in place and unchanged while the
// reader is used (for a `Buffer`: no append, growth or reset in between).
// Integers are read little-endian. Every read either takes all the bytes it
// needs and advances, or fails with false and leaves the position where it
// was, so a failed read never consumes part of the window.
//
// Thread safety: one thread at a time per reader.
#pragma once

#include <cstdint>

#include "korvane/buffer.h"

namespace Korvane::Collections {

class StreamBuffer {
 public:
  // A window of `buffer`'s content starting at `start`. `bounded` true: the
  // window holds `wanted` bytes; false: it runs to the end of the content and
  // `wanted` is not used. Either way it is clipped to the content, so a start
  // beyond the content gives an empty window.
  StreamBuffer(const Buffer& buffer, uint32_t start, uint32_t wanted, bool bounded);
  // A window of `size` bytes at `source` (empty when `source` is null).
  StreamBuffer(const void* source, uint32_t size);

  bool Read(uint16_t& value);
  bool Read(uint32_t& value);
  bool Read(uint64_t& value);
  bool ReadBytes(void* out, uint32_t size);

  // The next `size` bytes without consuming them, or null when the window
  // holds fewer.
  const uint8_t* Peek(uint32_t size) const;
  bool Skip(uint32_t size);

  uint32_t Remaining() const { return length - position; }
  uint32_t Position() const { return position; }

 private:
  template <typename T>
  bool ReadLittleEndian(T& value);

  const uint8_t* data;
  uint32_t length;
  uint32_t position = 0;
};

}  // namespace Korvane::Collections
