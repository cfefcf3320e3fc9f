// The store file format: its header, flags, limits and the work buffers that
// saving and loading share (see doc/store-format.md for the byte layout).
//
// A store file is a 40-byte FileHeader, the extension's extra data, record
// sections (u32-length-prefixed serialised value lists, oldest record first)
// and one key section (16 bytes per record, same order). Every integer is
// little-endian. A section is a SectionHeader (CRC, optional encoded and
// compressed lengths, plain length) and its payload.
//
// FileHeader is a plain value; `Encode` and `ReadFrom` convert it to and from
// its byte form whatever the processor's byte order. Thread safety: plain
// data and stateless functions.
#pragma once

#include <cstdint>

#include "korvane/buffer.h"

namespace Korvane::OS {
class Stream;
}  // namespace Korvane::OS

namespace Korvane::Collections::DB::Persistence {

// The four bytes "QMTB" as a little-endian u32.
inline constexpr uint32_t kMagic = 0x42544D51u;
inline constexpr uint32_t kFormatVersion = 2;
inline constexpr uint32_t kLegacyFormatVersion = 1;
inline constexpr uint32_t kHeaderSize = 40;
inline constexpr uint32_t kLegacyHeaderSize = 36;
inline constexpr uint32_t kKeySize = 16;
// The most bytes of extra data an extension may add.
inline constexpr uint32_t kExtraCapacity = 8192;
// A record section is closed before it would grow beyond this plain length.
inline constexpr uint32_t kSectionTarget = 0x500000;
// The largest work buffer, and so the largest length a section may declare.
inline constexpr uint32_t kWorkBufferMax = 0x1900000;
// Room of the frame area each work buffer starts on.
inline constexpr uint32_t kWorkAreaSize = 8192;
// zlib's default compression level.
inline constexpr int kCompressionLevel = -1;
// No zlib stream inflates to more than this many bytes per byte of stream
// (deflate's best case is 258 bytes from one bit, plus the stream's framing).
inline constexpr uint64_t kMaxInflateRatio = 1032;
// What a load may commit to records: this many bytes per byte of the store
// file, plus kLoadBaseAllowance. Together with the three work buffers this
// bounds a load's memory by the file's size (doc/store-format.md).
inline constexpr uint64_t kLoadAllowancePerFileByte = 32;
inline constexpr uint64_t kLoadBaseAllowance = 16u << 20;
// The most 32-bit offset a saved file may use.
inline constexpr uint64_t kLargestOffset = 0xFFFFFFFFu;

// The bits of `FileHeader::fileFlags`.
namespace FileFlags {
inline constexpr uint32_t FixedKeys = 0x1;
inline constexpr uint32_t PrefixedKeys = 0x2;
inline constexpr uint32_t EncodedSections = 0x4;
inline constexpr uint32_t RawSections = 0x8;
}  // namespace FileFlags

struct FileHeader {
  uint32_t magic = 0;
  uint32_t formatVersion = 0;
  uint32_t dataVersion = 0;
  uint32_t recordCount = 0;
  uint32_t fileFlags = 0;
  uint32_t keySize = 0;
  uint32_t keySectionOffset = 0;
  uint32_t extraLength = 0;
  uint32_t extraCrc = 0;
  uint32_t headerCrc = 0;

  // The 40 bytes of the header as written.
  void Encode(uint8_t (&bytes)[kHeaderSize]) const;
  // CRC32 of the first `length` encoded bytes (36 for version 2, 32 for 1).
  uint32_t Checksum(uint32_t length) const;
  // Reads and verifies a header at the stream's position: its magic, its
  // version (1 or 2) and its CRC. A version 1 header has no extra data and
  // no records. Failures other than an unknown version are logged as errors.
  bool ReadFrom(OS::Stream& stream);
};

// A work buffer of saving and loading: it starts on `area`, inside the frame
// of the operation, and moves to the heap only for data beyond its 8192
// bytes, up to kWorkBufferMax.
struct WorkBuffer {
  alignas(8) uint8_t area[kWorkAreaSize];
  Buffer buffer;

  bool SetUp();
};

// The bytes a load may still commit to records; see kLoadAllowancePerFileByte.
// `Take` answers false (and takes nothing) when `bytes` would exceed it.
class LoadAllowance {
 public:
  explicit LoadAllowance(uint64_t fileSize)
      : left(fileSize * kLoadAllowancePerFileByte + kLoadBaseAllowance) {}
  bool Take(uint64_t bytes) {
    if (bytes > left) return false;
    left -= bytes;
    return true;
  }
  // What is left, for a step that takes from it by itself.
  uint64_t* Left() { return &left; }
  // The allowance of a file of `fileSize` bytes; what a saved file must
  // stay within so that it loads again.
  static uint64_t For(uint64_t fileSize) { return LoadAllowance(fileSize).left; }

 private:
  uint64_t left;
};

// Little-endian u32 at `bytes`.
uint32_t ReadLittleEndian32(const uint8_t* bytes);
void WriteLittleEndian32(uint8_t* bytes, uint32_t value);

}  // namespace Korvane::Collections::DB::Persistence
