// The byte form of a string list, as the store file keeps a record's value:
// u16 list format 0, u32 string count, then each string's own byte form.
#include <cstring>

#include "korvane/buffer.h"
#include "korvane/log.h"
#include "korvane/stream_buffer.h"
#include "korvane/string.h"
#include "store/array.h"
#include "store/text_pool.h"

namespace Korvane::Collections {

namespace {

constexpr uint16_t kListFormat = 0;
// The shortest byte form of one string: its length word alone.
constexpr uint32_t kSmallestStringForm = 4;
// What an array allocation of elements adds in front of them (the count
// that array delete needs), rounded up.
constexpr uint64_t kArrayCookie = 16;

// Takes `bytes` from the allowance, when there is one.
bool Take(uint64_t* allowance, uint64_t bytes) {
  if (allowance == nullptr) return true;
  if (bytes > *allowance) return false;
  *allowance -= bytes;
  return true;
}

// The text bytes that deserialising the string at the front of `in` will
// allocate: its length and the NUL; nothing for a null or empty string or a
// form that is not there (which fails to deserialise without allocating).
uint64_t TextFootprint(const StreamBuffer& in) {
  const uint8_t* form = in.Peek(kSmallestStringForm);
  if (form == nullptr) return 0;
  const uint32_t length = static_cast<uint32_t>(form[0]) | static_cast<uint32_t>(form[1]) << 8 |
                          static_cast<uint32_t>(form[2]) << 16 |
                          static_cast<uint32_t>(form[3]) << 24;
  if (length == Utils::String::kSerializedNull || length == 0) return 0;
  return static_cast<uint64_t>(length) + 1;
}

// Reads the string at the front of `in` into `text` with its bytes in the
// pool; false, with nothing read, for a null or empty string, a form that
// is not all there, or a pool without room (the string is then read as
// usual).
bool BorrowFromPool(StreamBuffer& in, DB::TextPool& texts, Utils::String& text) {
  const uint64_t bytes = TextFootprint(in);
  if (bytes == 0 || bytes - 1 > Utils::String::kMaxSerializedLength) return false;
  const uint8_t* form = in.Peek(kSmallestStringForm + static_cast<uint32_t>(bytes - 1));
  if (form == nullptr) return false;
  char* storage = texts.Take(static_cast<size_t>(bytes));
  if (storage == nullptr) return false;
  const auto length = static_cast<uint32_t>(bytes - 1);
  std::memcpy(storage, form + kSmallestStringForm, length);
  storage[length] = '\0';
  return text.Borrow(storage, length) && in.Skip(kSmallestStringForm + length);
}

}  // namespace

template <>
bool Array<Utils::String>::Serialize(Buffer& out) const {
  OS::Threading::MutexGuard lock(this->mutex);
  if (this->count > kDefaultArrayMax) {
    KLOG_ERROR("string list longer than a list read back may be", this->count);
    return false;
  }
  const uint32_t start = out.GetLength();
  bool written = out.PushUInt16(kListFormat) != Buffer::kNoOffset &&
                 out.PushUInt32(this->count) != Buffer::kNoOffset;
  for (uint32_t i = 0; written && i < this->count; ++i) written = this->items[i].Serialize(out);
  if (!written) out.Truncate(start);
  return written;
}

template <>
uint64_t Array<Utils::String>::LoadFootprint() const {
  OS::Threading::MutexGuard lock(this->mutex);
  if (this->count == 0) return 0;
  uint64_t bytes = static_cast<uint64_t>(this->count) * sizeof(Utils::String) + kArrayCookie;
  for (uint32_t i = 0; i < this->count; ++i) {
    const Utils::String& text = this->items[i];
    if (!text.IsNull() && text.Len() != 0) bytes += static_cast<uint64_t>(text.Len()) + 1;
  }
  return bytes;
}

template <>
bool Array<Utils::String>::Deserialize(StreamBuffer& in, uint64_t* allowance, DB::TextPool* texts) {
  OS::Threading::MutexGuard lock(this->mutex);
  uint16_t format = 0;
  if (!in.Read(format)) {
    KLOG_ERROR("string list format unreadable");
    return false;
  }
  if (format != kListFormat) {
    KLOG_WARNING("string list format unknown", format);
    return false;
  }
  uint32_t n = 0;
  if (!in.Read(n)) {
    KLOG_ERROR("string list count unreadable");
    return false;
  }
  // Every string takes at least its length word, so a count the remaining
  // bytes cannot hold is damage; refusing it keeps a crafted count from
  // sizing a huge allocation.
  if (n > in.Remaining() / kSmallestStringForm) {
    KLOG_ERROR("string list count beyond its data", n, in.Remaining());
    return false;
  }
  // A list never holds more strings than its maximum: a count above it is
  // refused before anything is allocated for it.
  if (n > this->max) {
    KLOG_ERROR("string list count above the list's maximum", n, this->max);
    return false;
  }
  if (n > this->capacity &&
      !Take(allowance, static_cast<uint64_t>(n) * sizeof(Utils::String) + kArrayCookie)) {
    KLOG_ERROR("string list beyond what the load may allocate", n);
    return false;
  }
  this->count = 0;
  if (!ResizeLocked(n)) {
    KLOG_ERROR("string list cannot hold its strings", n);
    return false;
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (texts != nullptr && BorrowFromPool(in, *texts, this->items[i])) continue;
    if (!Take(allowance, TextFootprint(in))) {
      KLOG_ERROR("string list element beyond what the load may allocate", i);
      return false;
    }
    if (!this->items[i].Deserialize(in)) {
      KLOG_ERROR("string list element unreadable", i);
      return false;
    }
  }
  this->count = n;
  return true;
}

}  // namespace Korvane::Collections
