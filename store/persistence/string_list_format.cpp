// The byte form of a string list, as the store file keeps a record's value:
// u16 list format 0, u32 string count, then each string's own byte form.
#include "korvane/buffer.h"
#include "korvane/log.h"
#include "korvane/stream_buffer.h"
#include "korvane/string.h"
#include "store/array.h"

namespace Korvane::Collections {

namespace {

constexpr uint16_t kListFormat = 0;
// The shortest byte form of one string: its length word alone.
constexpr uint32_t kSmallestStringForm = 4;

}  // namespace

template <>
bool Array<Utils::String>::Serialize(Buffer& out) const {
  OS::Threading::MutexGuard lock(this->mutex);
  const uint32_t start = out.GetLength();
  bool written = out.PushUInt16(kListFormat) != Buffer::kNoOffset &&
                 out.PushUInt32(this->count) != Buffer::kNoOffset;
  for (uint32_t i = 0; written && i < this->count; ++i) written = this->items[i].Serialize(out);
  if (!written) out.Truncate(start);
  return written;
}

template <>
bool Array<Utils::String>::Deserialize(StreamBuffer& in) {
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
  if (n > this->max) this->max = n;
  this->count = 0;
  if (!ResizeLocked(n)) {
    KLOG_ERROR("string list cannot hold its strings", n);
    return false;
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (!this->items[i].Deserialize(in)) {
      KLOG_ERROR("string list element unreadable", i);
      return false;
    }
  }
  this->count = n;
  return true;
}

}  // namespace Korvane::Collections
