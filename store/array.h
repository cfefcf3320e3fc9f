// The growable array of the framework: `Array<T>` and its element-access base
// `CommonArraySpecifications<T>`.
//
// Used with three element types: `Korvane::Utils::String` (the string list,
// the value of every store record and the working lists of the engine and the
// writers), the red-black tree's entries and the hash map's slot pointers.
// Elements are stored contiguously in one allocation of value-initialised
// elements (`new T[n]()`), so an element type gives its "new entry" state
// through its default constructor.
//
// Invariants: count <= capacity <= max (except that an array built on a
// caller's area may start with a capacity above max); items is null exactly
// when capacity is 0; the low 24 bits of `flags` are the growth parameter,
// bit 31 the growth type (percent when set), bit 28 ownership of `items`,
// bit 29 a fixed size that refuses growth.
//
// Ownership: an array owns `items` when bit 28 is set and then frees it (and
// destroys the elements) when it grows or is destroyed. An array built on a
// caller's area does not own it; the area must outlive the array or its first
// growth.
//
// Thread safety: each array may carry its own re-entrant framework mutex; when
// present, every operation holds it for its whole run, so one array may be
// used from several threads. `Assign` holds both lists' mutexes, taken in
// one fixed order (by handle address) whichever list is the destination, so
// copies in opposite directions between two lists never deadlock; a caller
// holding a store's mutex takes it before any list's. Construction and
// destruction must not race with other uses.
//
// Failures are logged (warning for refused growth and bad positions, error
// for failed allocations) and answered false; nothing throws.
#pragma once

#include <cstdint>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

#include "korvane/growth.h"
#include "korvane/log.h"
#include "korvane/threading.h"

namespace Korvane::Utils {
class String;
}  // namespace Korvane::Utils

namespace Korvane::Collections {

class Buffer;
class StreamBuffer;
namespace DB {
class TextPool;
}  // namespace DB

// The bits of an array's `flags` word.
namespace ArrayFlags {
inline constexpr uint32_t kGrowthParameterMask = 0x00FFFFFFu;
inline constexpr uint32_t kOwnsItems = 0x10000000u;
inline constexpr uint32_t kFixedSize = 0x20000000u;
inline constexpr uint32_t kPercentGrowth = 0x80000000u;
// What a successful `Grow` keeps of the old word (before setting kOwnsItems).
inline constexpr uint32_t kKeptByGrow = kGrowthParameterMask | kPercentGrowth;
// The flags of a default list: percent growth by 150, owned storage.
inline constexpr uint32_t kDefault = 0x90000096u;
}  // namespace ArrayFlags

// The largest capacity of a default-constructed array.
inline constexpr uint32_t kDefaultArrayMax = 256;

template <typename T>
class CommonArraySpecifications {
 public:
  // Copies element `index` into `out` (copy assignment). Beyond `count`:
  // warning with the index and the count, false, `out` untouched.
  bool Get(uint32_t index, T& out) const {
    OS::Threading::MutexGuard lock(mutex);
    if (index >= count) {
      KLOG_WARNING("array index beyond count", index, count);
      return false;
    }
    out = items[index];
    return true;
  }

  // Drops the last element without destroying it. False on an empty array;
  // an array that was never set up is refused with an error.
  bool PopBack() {
    OS::Threading::MutexGuard lock(mutex);
    if (valid == 0) {
      KLOG_ERROR("pop from an array that is not set up");
      return false;
    }
    if (count == 0) return false;
    --count;
    return true;
  }

  uint32_t Count() const { return Read(count); }
  uint32_t Capacity() const { return Read(capacity); }
  uint32_t Max() const { return Read(max); }
  uint32_t Flags() const { return Read(flags); }
  bool IsValid() const { return Read(valid) != 0; }
  bool HasMutex() const { return mutex != nullptr; }

 protected:
  CommonArraySpecifications() = default;
  ~CommonArraySpecifications() = default;

  template <typename Field>
  Field Read(const Field& field) const {
    OS::Threading::MutexGuard lock(mutex);
    return field;
  }

  uint32_t count = 0;
  OS::Threading::Mutex mutex = nullptr;
  uint8_t valid = 0;
  uint32_t capacity = 0;
  uint32_t flags = 0;
  uint32_t max = 0;
  T* items = nullptr;
};

template <typename T>
class Array : public CommonArraySpecifications<T> {
  using Base = CommonArraySpecifications<T>;
  using Guard = OS::Threading::MutexGuard;

 public:
  // The default list: empty, no storage, max 256, flags 0x90000096, its own
  // mutex (none when the mutex cannot be created, which the framework logs).
  Array() {
    this->mutex = OS::Threading::MutexCreate();
    this->valid = 1;
    this->max = kDefaultArrayMax;
    this->flags = ArrayFlags::kDefault;
  }

  // A default list whose first `areaCapacity` elements live in the caller's
  // `area` (not owned); the first growth moves them to owned storage.
  Array(T* area, uint32_t areaCapacity) : Array() {
    this->items = area;
    this->capacity = area == nullptr ? 0 : areaCapacity;
    this->flags &= ~ArrayFlags::kOwnsItems;
  }

  // A default list holding a copy of `source`. Never fails: when the copy
  // cannot be completed a warning is logged and the list keeps what it got.
  Array(const Array& source) : Array() {
    if (!Assign(source)) KLOG_WARNING("array copy incomplete");
  }

  // Takes over `source`'s elements, storage and mutex without allocating;
  // `source` is left empty, without storage and without mutex. Used to
  // relocate a list (the store moves its value slots when it grows).
  Array(Array&& source) noexcept {
    Guard lock(source.mutex);
    this->count = std::exchange(source.count, 0);
    this->mutex = std::exchange(source.mutex, nullptr);
    this->valid = source.valid;
    this->capacity = std::exchange(source.capacity, 0);
    this->flags = source.flags;
    this->max = source.max;
    this->items = std::exchange(source.items, nullptr);
  }

  Array& operator=(const Array&) = delete;
  Array& operator=(Array&&) = delete;

  ~Array() {
    {
      Guard lock(this->mutex);
      FreeItems();
      this->count = 0;
      this->capacity = 0;
      this->flags = 0;
      this->max = 0;
    }
    OS::Threading::MutexDestroy(this->mutex);
    this->mutex = nullptr;
  }

  // (Re)creates the array empty with room for `initial` elements, at most
  // `maxCount`, growing by `growth` (low 24 bits) of `growthType`. With useMutex
  // the array keeps (or gets) a mutex; without, it drops its mutex. When the
  // storage cannot be allocated the array is left empty, without mutex and
  // not set up (`PopBack` and `Contains` refuse it).
  bool Create(uint32_t initial, uint32_t maxCount, uint32_t growth, bool useMutex,
              GrowType::Type growthType) {
    if (maxCount == 0) {
      KLOG_WARNING("array create with max 0");
      return false;
    }
    if (growth == 0) {
      KLOG_WARNING("array create with growth 0");
      return false;
    }
    if (maxCount < initial) {
      KLOG_WARNING("array create with initial above max", initial, maxCount);
      return false;
    }
    if (!useMutex) {
      OS::Threading::MutexDestroy(this->mutex);
      this->mutex = nullptr;
    } else if (this->mutex == nullptr) {
      this->mutex = OS::Threading::MutexCreate();
      if (this->mutex == nullptr) {
        KLOG_ERROR("array create: mutex creation failed");
        return false;
      }
    }
    bool created = false;
    {
      Guard lock(this->mutex);
      FreeItems();
      this->count = 0;
      this->capacity = 0;
      T* storage = nullptr;
      if (initial > 0) storage = new (std::nothrow) T[initial]();
      if (initial == 0 || storage != nullptr) {
        this->items = storage;
        this->capacity = initial;
        this->max = maxCount;
        this->flags = (growth & ArrayFlags::kGrowthParameterMask) | ArrayFlags::kOwnsItems;
        if (growthType == GrowType::kPercent) this->flags |= ArrayFlags::kPercentGrowth;
        this->valid = 1;
        created = true;
      } else {
        // Left empty and not set up until a later Create succeeds.
        this->valid = 0;
        KLOG_ERROR("array create: allocation failed", initial);
      }
    }
    if (!created) {
      OS::Threading::MutexDestroy(this->mutex);
      this->mutex = nullptr;
    }
    return created;
  }

  // Appends a copy of (or, for an rvalue, moves) `element`; grows when full.
  bool Add(const T& element) { return Append(element); }
  bool Add(T&& element) { return Append(std::move(element)); }

  // Replaces element `position`, or appends when it equals `count`.
  bool Set(uint32_t position, const T& element) {
    Guard lock(this->mutex);
    if (position > this->count) {
      KLOG_WARNING("array set beyond count", position, this->count);
      return false;
    }
    if (position < this->count) {
      this->items[position] = element;
      return true;
    }
    return AppendLocked(element);
  }

  // Makes room for one more element by the growth policy.
  bool Grow() {
    Guard lock(this->mutex);
    return GrowLocked();
  }

  // Makes room for `n` elements (never shrinks); `count` is unchanged.
  bool Resize(uint32_t n) {
    Guard lock(this->mutex);
    return ResizeLocked(n);
  }

  // Exchanges elements, storage, capacity, flags and `max` with `other`
  // without allocating; each list keeps its own mutex. Both mutexes are held,
  // taken in address order as in Assign.
  void SwapContents(Array& other) {
    if (&other == this) return;
    OS::Threading::Mutex first = this->mutex;
    OS::Threading::Mutex second = other.mutex;
    if (first != nullptr && second != nullptr && std::less<void*>()(second, first)) {
      std::swap(first, second);
    }
    Guard firstLock(first);
    Guard secondLock(second);
    std::swap(this->count, other.count);
    std::swap(this->capacity, other.capacity);
    std::swap(this->flags, other.flags);
    std::swap(this->max, other.max);
    std::swap(this->items, other.items);
  }

  // Replaces the contents by a copy of `source`; `max` becomes the larger of
  // the two and the growth parameter is taken from `source`. False when the
  // storage or an element cannot be copied: the list then holds only the
  // elements before the one that failed, never a stale element.
  bool Assign(const Array& source) {
    if (&source == this) return true;
    // Both mutexes are taken in one global order (by handle address), so two
    // threads copying two lists in opposite directions cannot deadlock.
    OS::Threading::Mutex first = this->mutex;
    OS::Threading::Mutex second = source.mutex;
    if (first != nullptr && second != nullptr && std::less<void*>()(second, first)) {
      std::swap(first, second);
    }
    Guard firstLock(first);
    Guard secondLock(second);
    if (this->mutex == nullptr && source.mutex != nullptr) {
      this->mutex = OS::Threading::MutexCreate();
      if (this->mutex == nullptr) {
        KLOG_ERROR("array assign: mutex creation failed");
        return false;
      }
    }
    if (source.max > this->max) this->max = source.max;
    if (!ResizeLocked(source.count)) {
      KLOG_ERROR("array assign: resize failed");
      return false;
    }
    for (uint32_t i = 0; i < source.count; ++i) {
      this->items[i] = source.items[i];
      if (!CopiedWhole(this->items[i], source.items[i])) {
        KLOG_ERROR("array assign: element cannot be copied", i);
        this->count = i;
        return false;
      }
    }
    this->count = source.count;
    this->flags = (this->flags & ~ArrayFlags::kGrowthParameterMask) |
                  (source.flags & ArrayFlags::kGrowthParameterMask);
    return true;
  }

  // Whether a copy assignment took the whole source. A string copy fails only
  // when it needs more storage than the target has, and then leaves the
  // target as it was, shorter than the source; so comparing the lengths is
  // enough, and costs nothing per byte.
  static bool CopiedWhole(const T& copy, const T& source) {
    if constexpr (std::is_same_v<T, Utils::String>) {
      return copy.Len() == source.Len() && copy.IsNull() == source.IsNull();
    } else {
      return true;
    }
  }

  // True when `predicate` answers true for an element, tried in order under
  // the list's mutex; the elements are read in place, not copied.
  template <typename Predicate>
  bool AnyOf(Predicate predicate) const {
    Guard lock(this->mutex);
    for (uint32_t i = 0; i < this->count; ++i) {
      if (predicate(static_cast<const T&>(this->items[i]))) return true;
    }
    return false;
  }

  // True when an element equals `element` (the element type's operator==).
  bool Contains(const T& element) const {
    Guard lock(this->mutex);
    if (this->valid == 0) return false;
    for (uint32_t i = 0; i < this->count; ++i) {
      if (this->items[i] == element) return true;
    }
    return false;
  }

  // ---- Byte form of a string list (store/persistence/string_list_format.cpp).
  // Only Array<Utils::String> has these. Serialize appends the u16 list format
  // 0, the u32 count and each string's own byte form; false leaves `out` as
  // it was, and so does a list of more strings than a fresh default list may
  // hold (kDefaultArrayMax), which could not be read back. Deserialize fills
  // a fresh default list from `in`; a format other than 0, a count above the
  // list's `max` or beyond what the remaining bytes can hold, or an
  // unreadable string fails (logged) with the list left empty. With
  // `allowance`, every allocation's size is taken from it before the
  // allocation is made, and a list that would need more fails the same way.
  // With `texts`, the strings borrow their storage from the pool while it
  // has room (store/text_pool.h), and their bytes are not taken from the
  // allowance (the pool's block was).
  bool Serialize(Buffer& out) const;
  bool Deserialize(StreamBuffer& in, uint64_t* allowance = nullptr, DB::TextPool* texts = nullptr);
  // What Deserialize takes from its allowance to read this list's byte form
  // back into a fresh list.
  uint64_t LoadFootprint() const;

 private:
  template <typename U>
  bool Append(U&& element) {
    Guard lock(this->mutex);
    return AppendLocked(std::forward<U>(element));
  }

  template <typename U>
  bool AppendLocked(U&& element) {
    if (this->count >= this->capacity && !GrowLocked()) {
      KLOG_ERROR("array add: no room");
      return false;
    }
    this->items[this->count] = std::forward<U>(element);
    ++this->count;
    return true;
  }

  bool GrowLocked() {
    if ((this->flags & ArrayFlags::kFixedSize) != 0) {
      KLOG_WARNING("array growth refused: fixed size");
      return false;
    }
    if (this->capacity >= this->count + 1) return true;
    const auto growthType =
        (this->flags & ArrayFlags::kPercentGrowth) != 0 ? GrowType::kPercent : GrowType::kFixedStep;
    const uint32_t n = Internal::CalculateCollectionGrowth(
        this->capacity, this->flags & ArrayFlags::kGrowthParameterMask, growthType, this->max);
    if (n < this->count + 1) {
      KLOG_WARNING("array growth refused: at maximum", this->max);
      return false;
    }
    T* storage = new (std::nothrow) T[n]();
    if (storage == nullptr) {
      KLOG_ERROR("array growth: allocation failed", n);
      return false;
    }
    for (uint32_t i = 0; i < this->count; ++i) storage[i] = std::move(this->items[i]);
    FreeItems();
    this->items = storage;
    this->capacity = n;
    this->flags = (this->flags & ArrayFlags::kKeptByGrow) | ArrayFlags::kOwnsItems;
    return true;
  }

  bool ResizeLocked(uint32_t n) {
    if (n > this->max) {
      KLOG_WARNING("array resize beyond max");
      return false;
    }
    if (this->capacity >= n) return true;
    T* storage = new (std::nothrow) T[n]();
    if (storage == nullptr) {
      KLOG_ERROR("array resize: allocation failed");
      return false;
    }
    for (uint32_t i = 0; i < this->count; ++i) storage[i] = this->items[i];
    FreeItems();
    this->items = storage;
    this->capacity = n;
    this->flags = (this->flags & ArrayFlags::kGrowthParameterMask) | ArrayFlags::kOwnsItems;
    return true;
  }

  // Frees owned storage (destroying every element); forgets borrowed storage.
  void FreeItems() {
    if ((this->flags & ArrayFlags::kOwnsItems) != 0) delete[] this->items;
    this->items = nullptr;
  }
};

template <>
bool Array<Utils::String>::Serialize(Buffer& out) const;
template <>
bool Array<Utils::String>::Deserialize(StreamBuffer& in, uint64_t* allowance, DB::TextPool* texts);
template <>
uint64_t Array<Utils::String>::LoadFootprint() const;
// ---- End of the string list's byte form.

}  // namespace Korvane::Collections
