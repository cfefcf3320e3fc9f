// The event record a host passes to `OnEvent`: little-endian bytes, read-only
// for the module except the verdict cell of a kind-405 query. Several fields
// are unaligned, so read and write them with memcpy, never through a cast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace QMT::Module {

// Event kinds the module asks for, in the order `GetEventKinds` lists them.
// Kinds 38-42, 45 and 52 carry the path offset at byte 44; kinds 46-51 at byte
// 85; kind 405 is a query with its path at byte 38 and a verdict cell.
enum EventKind : uint32_t {
  kEventKind38 = 38,
  kEventKind39 = 39,
  kEventKind40 = 40,
  kEventKind41 = 41,
  kEventKind42 = 42,
  kEventKind45 = 45,
  kEventKind52 = 52,
  kEventKind46 = 46,
  kEventKind47 = 47,
  kEventKind48 = 48,
  kEventKind49 = 49,
  kEventKind50 = 50,
  kEventKind51 = 51,
  kEventKindQuery = 405,
};

inline constexpr uint32_t kEventKindListEnd = 0xFFFFFFFF;

namespace EventLayout {
// The first word, 64 bits: bits 0-9 hold the kind. The module reports the
// whole word back, so a host may keep a number of its own in the bits above.
inline constexpr size_t kFirstWordSize = sizeof(uint64_t);
inline constexpr uint32_t kKindBits = 10;
inline constexpr uint32_t kKindMask = (uint32_t{1} << kKindBits) - 1;
// 64-bit address of the 32-bit verdict cell (kind 405)
inline constexpr size_t kVerdictCellAddress = 20;
inline constexpr size_t kVerdictCellAddressSize = sizeof(uint64_t);
// 32-bit, non-zero when the verdict cell may be written (kind 405)
inline constexpr size_t kVerdictWritable = 28;
inline constexpr size_t kVerdictWritableSize = sizeof(uint32_t);
// NUL-terminated path text (kind 405)
inline constexpr size_t kQueryPath = 38;
// 16-bit offset of the path text from the record's start (kinds 38-42, 45, 52)
inline constexpr size_t kPathOffset = 44;
// the same, unaligned (kinds 46-51)
inline constexpr size_t kPathOffsetAlt = 85;
inline constexpr size_t kPathOffsetSize = sizeof(uint16_t);
// The end of an ordinary event's fixed fields: its path text may start here.
inline constexpr size_t kFixedFieldsEnd = kPathOffsetAlt + kPathOffsetSize;

// Where the 16-bit path offset of an ordinary event (not 405) of `kind` lies.
constexpr size_t PathOffsetFieldOf(uint32_t kind) {
  return kind >= kEventKind46 && kind <= kEventKind51 ? kPathOffsetAlt : kPathOffset;
}

static_assert(kFirstWordSize <= kVerdictCellAddress);
static_assert(kVerdictCellAddress + kVerdictCellAddressSize <= kVerdictWritable);
static_assert(kVerdictWritable + kVerdictWritableSize <= kQueryPath);
static_assert(kPathOffset + kPathOffsetSize <= kPathOffsetAlt);
}  // namespace EventLayout

// An event record is a run of bytes; the module only ever sees a pointer to
// its start.
struct EventRecord;

inline uint32_t EventKindOf(const EventRecord* record) {
  uint32_t word;
  std::memcpy(&word, record, sizeof word);
  return word & EventLayout::kKindMask;
}

}  // namespace QMT::Module
