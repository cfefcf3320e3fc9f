#include "korvane/buffer.h"

#include <cstring>
#include <new>
#include <utility>

#include "korvane/log.h"

namespace Korvane::Collections {

using OS::Threading::MutexGuard;

Buffer::~Buffer() {
  ReleaseStorage();
  OS::Threading::MutexDestroy(mutex_);
}

void Buffer::ReleaseStorage() {
  if (ownsData_) delete[] data_;
  data_ = nullptr;
  ownsData_ = false;
  length_ = 0;
  capacity_ = 0;
}

bool Buffer::CreateFromExistingBuffer(void* area, uint32_t areaSize, bool growable, bool copying,
                                      uint32_t largest, uint32_t growthStep, bool useMutex,
                                      GrowType::Type type) {
  ReleaseStorage();
  OS::Threading::MutexDestroy(mutex_);
  mutex_ = nullptr;
  if ((area == nullptr && areaSize != 0) || largest < areaSize || largest > kLargestSize) {
    KLOG_WARNING("buffer area refused", areaSize, largest);
    return false;
  }
  if (useMutex) {
    mutex_ = OS::Threading::MutexCreate();
    if (mutex_ == nullptr) return false;
  }
  data_ = static_cast<uint8_t*>(area);
  capacity_ = areaSize;
  maxSize_ = largest;
  growthParameter_ = growthStep;
  growType_ = type;
  canGrow_ = growable;
  copyOnGrow_ = copying;
  return true;
}

void Buffer::Reset() {
  MutexGuard guard(mutex_);
  length_ = 0;
}

bool Buffer::EnsureRoom(uint32_t needed) {
  if (needed <= capacity_) return true;
  if (!canGrow_ || needed > maxSize_) return false;
  if (!copyOnGrow_ && length_ != 0) return false;
  uint32_t newCapacity =
      Internal::CalculateCollectionGrowth(capacity_, growthParameter_, growType_, maxSize_);
  if (newCapacity < needed) newCapacity = needed;
  auto* grown = new (std::nothrow) uint8_t[newCapacity];
  if (grown == nullptr) {
    KLOG_ERROR("buffer allocation failed", newCapacity);
    return false;
  }
  if (length_ != 0) std::memcpy(grown, data_, length_);
  if (ownsData_) delete[] data_;
  data_ = grown;
  capacity_ = newCapacity;
  ownsData_ = true;
  return true;
}

uint32_t Buffer::Append(const void* source, uint32_t size) {
  if (source == nullptr && size != 0) return kNoOffset;
  const uint64_t needed = static_cast<uint64_t>(length_) + size;
  if (needed > kLargestSize || !EnsureRoom(static_cast<uint32_t>(needed))) return kNoOffset;
  const uint32_t offset = length_;
  if (size != 0) std::memcpy(data_ + offset, source, size);
  length_ += size;
  return offset;
}

uint32_t Buffer::PushBuffer(const void* source, uint32_t size) {
  MutexGuard guard(mutex_);
  return Append(source, size);
}

namespace {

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

uint32_t Buffer::AllocateBuffer(uint32_t size) {
  MutexGuard guard(mutex_);
  if (length_ != 0 || !EnsureRoom(size)) return kNoOffset;
  length_ = size;
  return 0;
}

const uint8_t* Buffer::GetUnsafePointer(uint32_t offset, uint32_t size) const {
  MutexGuard guard(mutex_);
  if (static_cast<uint64_t>(offset) + size > length_) return nullptr;
  return data_ + offset;
}

uint8_t* Buffer::GetUnsafePointer(uint32_t offset, uint32_t size) {
  return const_cast<uint8_t*>(std::as_const(*this).GetUnsafePointer(offset, size));
}

bool Buffer::Truncate(uint32_t newLength) {
  MutexGuard guard(mutex_);
  if (newLength > length_) return false;
  length_ = newLength;
  return true;
}

uint32_t Buffer::GetLength() const {
  MutexGuard guard(mutex_);
  return length_;
}

uint32_t Buffer::GetCapacity() const {
  MutexGuard guard(mutex_);
  return capacity_;
}

}  // namespace Korvane::Collections
