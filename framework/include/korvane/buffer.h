// A growable byte buffer.
//
// The content is the first `GetLength()` bytes of the storage. Storage is
// either an area the caller lends (`CreateFromExistingBuffer`) or heap memory
// the buffer owns. A lent area is never freed by the buffer and must outlive
// it (or outlive the buffer's use of it, which ends at the first growth onto
// the heap). Heap storage is freed by the destructor and by a new `Create...`.
//
// Growth follows `Internal::CalculateCollectionGrowth` with the buffer's
// parameter and type, but always to at least the size an append needs, and
// never beyond `maxSize`. An operation that fails leaves the content, length
// and storage exactly as they were. `Reset` and `Truncate` never release
// storage, so room reserved once stays available.
//
// Thread safety: without a mutex, one thread at a time. With `useMutex` every
// member function locks the buffer's own mutex; pointers answered by
// `GetUnsafePointer` stay valid only until the next growth, which the caller
// must exclude by itself.
#pragma once

#include <cstdint>

#include "korvane/growth.h"
#include "korvane/threading.h"

namespace Korvane::Collections {

class Buffer {
 public:
  static constexpr uint32_t kNoOffset = 0xFFFFFFFF;
  // The largest content of any buffer; `kNoOffset` stays free for failures.
  static constexpr uint32_t kLargestSize = 0xFFFFFFFE;

  // An empty heap buffer that grows by 100% up to `kLargestSize`.
  Buffer() noexcept = default;
  ~Buffer();
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Starts over on the caller's `area` of `areaSize` bytes with length 0
  // (`area` may be null only with `areaSize` 0). `growable` false: the
  // capacity stays `areaSize`. `copying` true: growing moves the content
  // onto the heap; false: the buffer may move onto the heap only while it is
  // empty, so content is never dropped. `largest` (at least `areaSize`, at
  // most `kLargestSize`) bounds the length. `useMutex` gives the buffer its
  // own mutex. False (logged) on bad arguments or when the mutex cannot be
  // created; the buffer is then empty without storage.
  bool CreateFromExistingBuffer(void* area, uint32_t areaSize, bool growable, bool copying,
                                uint32_t largest, uint32_t growthStep, bool useMutex,
                                GrowType::Type type);

  // Length 0; the storage is kept.
  void Reset();

  // Append bytes or a little-endian integer; answer the offset where the new
  // data starts, or kNoOffset (buffer unchanged) when it cannot grow.
  uint32_t PushBuffer(const void* source, uint32_t size);
  uint32_t PushUInt16(uint16_t value);
  uint32_t PushUInt32(uint32_t value);
  uint32_t PushUInt64(uint64_t value);

  // On an empty buffer: makes `size` bytes of unspecified value its content
  // and answers 0. On a buffer that holds data, or when the room cannot be
  // had: kNoOffset.
  uint32_t AllocateBuffer(uint32_t size);

  // Address of the content bytes [offset, offset + size), or null when they
  // lie beyond the length. (0, 0) answers the first byte of the storage, null
  // when the buffer has none.
  uint8_t* GetUnsafePointer(uint32_t offset, uint32_t size);
  const uint8_t* GetUnsafePointer(uint32_t offset, uint32_t size) const;

  // Cuts the length to `newLength`; false when that is above the length.
  bool Truncate(uint32_t newLength);

  uint32_t GetLength() const;
  uint32_t GetCapacity() const;

 private:
  uint32_t Append(const void* source, uint32_t size);
  bool EnsureRoom(uint32_t needed);
  void ReleaseStorage();

  uint8_t* data = nullptr;
  uint32_t length = 0;
  uint32_t capacity = 0;
  uint32_t maxSize = kLargestSize;
  uint32_t growthParameter = 100;
  GrowType::Type growType = GrowType::kPercent;
  bool canGrow = true;
  bool copyOnGrow = true;
  bool ownsData = false;
  OS::Threading::Mutex mutex = nullptr;
};

}  // namespace Korvane::Collections
