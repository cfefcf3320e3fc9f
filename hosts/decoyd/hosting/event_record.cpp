#include "hosts/decoyd/hosting/event_record.h"

#include <cstring>

namespace Decoyd {
namespace {

using namespace QMT::Module;

// The path text of an ordinary event starts after every fixed field (the
// highest is the 16-bit offset at byte 85).
constexpr uint16_t kPathStart = 88;
constexpr uint32_t kKindBits = 10;

template <typename T>
void Put(std::vector<uint8_t>& bytes, size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

bool UsesAlternateOffset(uint32_t kind) {
  return kind >= kEventKind46 && kind <= kEventKind51;
}

}  // namespace

EventRecordBuffer EventRecordBuffer::Event(uint32_t kind, uint64_t sequence,
                                           const std::string& windowsPath) {
  EventRecordBuffer record;
  record.bytes.assign(kPathStart + windowsPath.size() + 1, 0);
  Put<uint64_t>(record.bytes, 0, (sequence << kKindBits) | (kind & EventLayout::kKindMask));
  Put<uint16_t>(record.bytes,
                UsesAlternateOffset(kind) ? EventLayout::kPathOffsetAlt : EventLayout::kPathOffset,
                kPathStart);
  std::memcpy(record.bytes.data() + kPathStart, windowsPath.c_str(), windowsPath.size() + 1);
  return record;
}

EventRecordBuffer EventRecordBuffer::Query(const std::string& windowsPath, uint32_t* verdictCell) {
  EventRecordBuffer record;
  record.bytes.assign(EventLayout::kQueryPath + windowsPath.size() + 1, 0);
  Put<uint32_t>(record.bytes, 0, kEventKindQuery);
  Put<uint64_t>(record.bytes, EventLayout::kVerdictCellAddress,
                static_cast<uint64_t>(reinterpret_cast<uintptr_t>(verdictCell)));
  Put<uint32_t>(record.bytes, EventLayout::kVerdictWritable, 1);
  std::memcpy(record.bytes.data() + EventLayout::kQueryPath, windowsPath.c_str(),
              windowsPath.size() + 1);
  return record;
}

uint64_t EventRecordBuffer::FirstWord() const {
  uint64_t word;
  std::memcpy(&word, bytes.data(), sizeof word);
  return word;
}

}  // namespace Decoyd
