/*
 * Builds an event in a zero-filled byte vector, so that whatever is not set here reads as zero.
 */
#include "hosts/decoyd/hosting/event_record.h"

#include <cstring>

namespace Decoyd {
namespace {

using namespace QMT::Module;

constexpr uint16_t kPathStart = EventLayout::kFixedFieldsEnd;

// Copies bytewise, so the offset need not be aligned; the vector must already be sized to hold the
// value.
template <typename T>
void Put(std::vector<uint8_t>& bytes, size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

}  // namespace

EventRecordBuffer EventRecordBuffer::Event(uint32_t kind, uint64_t sequence,
                                           const std::string& windowsPath) {
  EventRecordBuffer record;
  record.bytes.assign(kPathStart + windowsPath.size() + 1, 0);
  // Kind bits above the mask are cut, so they cannot spill into the sequence number.
  Put<uint64_t>(record.bytes, 0,
                (sequence << EventLayout::kKindBits) | (kind & EventLayout::kKindMask));
  Put<uint16_t>(record.bytes, EventLayout::PathOffsetFieldOf(kind), kPathStart);
  std::memcpy(record.bytes.data() + kPathStart, windowsPath.c_str(), windowsPath.size() + 1);
  return record;
}

uint64_t EventRecordBuffer::FirstWord() const {
  uint64_t word;
  std::memcpy(&word, bytes.data(), sizeof word);
  return word;
}

}  // namespace Decoyd
