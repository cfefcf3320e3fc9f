/*
 * Collects bytes in one contiguous area, which starts as the caller's memory or as nothing and
 * moves to heap storage when it must grow. Pushes go through PushBuffer, which takes the mutex, to
 * Append and EnsureRoom, which do not lock and expect it held. CreateFromExistingBuffer sets the
 * limits and growth rule and replaces the mutex, so no other thread may use the buffer meanwhile.
 */
#include "korvane/buffer.h"

#include <cstring>
#include <new>
#include <utility>

#include "korvane/log.h"

namespace Korvane::Collections {

using OS::Threading::MutexGuard;

Buffer::~Buffer() {
  ReleaseStorage();
  OS::Threading::MutexDestroy(mutex);
}

// Frees storage allocated by EnsureRoom and merely forgets a caller's area; the limits and growth
// rule stay.
void Buffer::ReleaseStorage() {
  if (ownsData) delete[] data;
  data = nullptr;
  ownsData = false;
  length = 0;
  capacity = 0;
}

// The area stays the caller's and must outlive its use here. Length starts at 0, so bytes already
// in it do not count as content. A refusal still drops the old content.
bool Buffer::CreateFromExistingBuffer(void* area, uint32_t areaSize, bool growable, bool copying,
                                      uint32_t largest, uint32_t growthStep, bool useMutex,
                                      GrowType::Type type) {
  ReleaseStorage();
  OS::Threading::MutexDestroy(mutex);
  mutex = nullptr;
  if ((area == nullptr && areaSize != 0) || largest < areaSize || largest > kLargestSize) {
    KLOG_WARNING("buffer area refused", areaSize, largest);
    return false;
  }
  if (useMutex) {
    mutex = OS::Threading::MutexCreate();
    if (mutex == nullptr) return false;
  }
  data = static_cast<uint8_t*>(area);
  capacity = areaSize;
  maxSize = largest;
  growthParameter = growthStep;
  growType = type;
  canGrow = growable;
  copyOnGrow = copying;
  return true;
}

void Buffer::Reset() {
  MutexGuard guard(mutex);
  length = 0;
}

// Grows to the calculated capacity or to `needed`, whichever is larger; a failure leaves the old
// storage intact. Without copyOnGrow a buffer that holds bytes cannot grow.
bool Buffer::EnsureRoom(uint32_t needed) {
  if (needed <= capacity) return true;
  if (!canGrow || needed > maxSize) return false;
  if (!copyOnGrow && length != 0) return false;
  uint32_t newCapacity =
      Internal::CalculateCollectionGrowth(capacity, growthParameter, growType, maxSize);
  if (newCapacity < needed) newCapacity = needed;
  auto* grown = new (std::nothrow) uint8_t[newCapacity];
  if (grown == nullptr) {
    KLOG_ERROR("buffer allocation failed", newCapacity);
    return false;
  }
  if (length != 0) std::memcpy(grown, data, length);
  if (ownsData) delete[] data;
  data = grown;
  capacity = newCapacity;
  ownsData = true;
  return true;
}

// The sum is 64-bit because 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits. `source` must not
// point into this buffer: growth may free the old storage before the copy.
uint32_t Buffer::Append(const void* source, uint32_t size) {
  if (source == nullptr && size != 0) return kNoOffset;
  const uint64_t needed = static_cast<uint64_t>(length) + size;
  if (needed > kLargestSize || !EnsureRoom(static_cast<uint32_t>(needed))) return kNoOffset;
  const uint32_t offset = length;
  if (size != 0) std::memcpy(data + offset, source, size);
  length += size;
  return offset;
}

uint32_t Buffer::PushBuffer(const void* source, uint32_t size) {
  MutexGuard guard(mutex);
  return Append(source, size);
}

namespace {

// Shifting makes the result independent of the host's byte order: 0x1234 gives 34 12.
template <typename T>
void StoreLittleEndian(T value, uint8_t* out) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    out[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

}  // namespace

uint32_t Buffer::PushUInt16(uint16_t value) {
  uint8_t bytes[sizeof value];
  StoreLittleEndian(value, bytes);
  return PushBuffer(bytes, sizeof bytes);
}

uint32_t Buffer::PushUInt32(uint32_t value) {
  uint8_t bytes[sizeof value];
  StoreLittleEndian(value, bytes);
  return PushBuffer(bytes, sizeof bytes);
}

uint32_t Buffer::PushUInt64(uint64_t value) {
  uint8_t bytes[sizeof value];
  StoreLittleEndian(value, bytes);
  return PushBuffer(bytes, sizeof bytes);
}

// Needs an empty buffer. Success answers offset 0, and the bytes are not initialised.
uint32_t Buffer::AllocateBuffer(uint32_t size) {
  MutexGuard guard(mutex);
  if (length != 0 || !EnsureRoom(size)) return kNoOffset;
  length = size;
  return 0;
}

// The lock ends on return, so the pointer holds until the storage is next replaced or released.
// Size 0 is accepted even at the very end.
const uint8_t* Buffer::GetUnsafePointer(uint32_t offset, uint32_t size) const {
  MutexGuard guard(mutex);
  if (static_cast<uint64_t>(offset) + size > length) return nullptr;
  return data + offset;
}

uint8_t* Buffer::GetUnsafePointer(uint32_t offset, uint32_t size) {
  // as_const selects the const overload; a plain call would recurse into this one.
  return const_cast<uint8_t*>(std::as_const(*this).GetUnsafePointer(offset, size));
}

bool Buffer::Truncate(uint32_t newLength) {
  MutexGuard guard(mutex);
  if (newLength > length) return false;
  length = newLength;
  return true;
}

uint32_t Buffer::GetLength() const {
  MutexGuard guard(mutex);
  return length;
}

uint32_t Buffer::GetCapacity() const {
  MutexGuard guard(mutex);
  return capacity;
}

}  // namespace Korvane::Collections
