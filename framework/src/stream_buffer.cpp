/*
 * Reads raw bytes and little-endian integers one after another from a limited range of memory. It
 * keeps a pointer and copies nothing, so the source must stay valid and in place while the reader
 * is used. Reads go through Peek, which checks the range, and the position advances only after a
 * read has succeeded.
 */
#include "korvane/stream_buffer.h"

#include <algorithm>
#include <cstring>

namespace Korvane::Collections {

StreamBuffer::StreamBuffer(const Buffer& buffer, uint32_t start, uint32_t wanted, bool bounded)
    : data(nullptr), length(0) {
  const uint32_t content = buffer.GetLength();
  // A start at or past the end gives an empty reader, and the subtraction below cannot wrap.
  if (start >= content) return;
  const uint32_t available = content - start;
  length = bounded ? std::min(wanted, available) : available;
  data = buffer.GetUnsafePointer(start, length);
}

StreamBuffer::StreamBuffer(const void* source, uint32_t size)
    : data(static_cast<const uint8_t*>(source)), length(source == nullptr ? 0 : size) {}

const uint8_t* StreamBuffer::Peek(uint32_t size) const {
  if (size > Remaining() || data == nullptr) return nullptr;
  return data + position;
}

bool StreamBuffer::Skip(uint32_t size) {
  // Comparing with the remainder avoids a sum of position and size that could overflow.
  if (size > Remaining()) return false;
  position += size;
  return true;
}

bool StreamBuffer::ReadBytes(void* out, uint32_t size) {
  if (size == 0) return true;
  const uint8_t* bytes = Peek(size);
  if (bytes == nullptr || out == nullptr) return false;
  std::memcpy(out, bytes, size);
  position += size;
  return true;
}

template <typename T>
bool StreamBuffer::ReadLittleEndian(T& value) {
  const uint8_t* bytes = Peek(sizeof(T));
  if (bytes == nullptr) return false;
  T result = 0;
  for (size_t i = 0; i < sizeof(T); ++i) {
    // The bytes 34 12 (hex) give 0x1234: the byte at index i is shifted left by 8 * i bits,
    // whatever the byte order of the machine.
    result = static_cast<T>(result | static_cast<T>(static_cast<T>(bytes[i]) << (8 * i)));
  }
  value = result;
  position += sizeof(T);
  return true;
}

bool StreamBuffer::Read(uint16_t& value) {
  return ReadLittleEndian(value);
}
bool StreamBuffer::Read(uint32_t& value) {
  return ReadLittleEndian(value);
}
bool StreamBuffer::Read(uint64_t& value) {
  return ReadLittleEndian(value);
}

}  // namespace Korvane::Collections
