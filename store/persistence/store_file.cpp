/*
 * Converts the store file header between its ten fields and a fixed little-endian byte form, and
 * verifies it on reading. Encode and ReadFrom list the fields in the same order, and that shared
 * order is the only thing tying a field to its place in the file. Checksum goes through Encode,
 * while ReadFrom checks the CRC over the bytes it read. SetUp readies a work buffer and must
 * succeed before that buffer is used.
 */
#include "store/persistence/store_file.h"

#include "korvane/hashes.h"
#include "korvane/log.h"
#include "korvane/stream.h"

namespace Korvane::Collections::DB::Persistence {

uint32_t ReadLittleEndian32(const uint8_t* bytes) {
  // Each byte is widened before its shift, because a plain uint8_t would promote to int and a top
  // byte of 0x80 or more would reach the sign bit. The bytes 51 4D 54 42 give 0x42544D51, which is
  // kMagic.
  return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
         static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

void WriteLittleEndian32(uint8_t* bytes, uint32_t value) {
  bytes[0] = static_cast<uint8_t>(value);
  bytes[1] = static_cast<uint8_t>(value >> 8);
  bytes[2] = static_cast<uint8_t>(value >> 16);
  bytes[3] = static_cast<uint8_t>(value >> 24);
}

void FileHeader::Encode(uint8_t (&bytes)[kHeaderSize]) const {
  const uint32_t fields[] = {magic,   formatVersion,    dataVersion, recordCount, fileFlags,
                             keySize, keySectionOffset, extraLength, extraCrc,    headerCrc};
  static_assert(sizeof fields == kHeaderSize);
  for (uint32_t i = 0; i < kHeaderSize / 4; ++i) WriteLittleEndian32(bytes + 4 * i, fields[i]);
}

uint32_t FileHeader::Checksum(uint32_t length) const {
  uint8_t bytes[kHeaderSize];
  Encode(bytes);
  Hashes::CRC32 crc;
  Hashes::GenericHash::ComputeFromBuffer(crc, bytes, length);
  return crc.GetValue();
}

bool FileHeader::ReadFrom(OS::Stream& stream) {
  uint8_t bytes[kHeaderSize] = {};
  if (!stream.Read(bytes, kLegacyHeaderSize, nullptr)) {
    KLOG_ERROR("store file header cannot be read");
    return false;
  }
  uint32_t* const fields[] = {&magic,   &formatVersion,    &dataVersion, &recordCount, &fileFlags,
                              &keySize, &keySectionOffset, &extraLength, &extraCrc,    &headerCrc};
  // Only 36 bytes are in so far, so the tenth field, headerCrc, decodes from the zeroed tail and
  // gets its real value in the version branches below.
  for (uint32_t i = 0; i < kHeaderSize / 4; ++i) *fields[i] = ReadLittleEndian32(bytes + 4 * i);
  if (magic != kMagic) {
    KLOG_ERROR("store file header has no magic");
    return false;
  }
  uint32_t covered = 0;
  if (formatVersion == kLegacyFormatVersion) {
    // The legacy header ends with its CRC where version 2 keeps extraCrc.
    headerCrc = extraCrc;
    extraCrc = 0;
    covered = kLegacyHeaderSize - 4;
  } else if (formatVersion == kFormatVersion) {
    if (!stream.Read(bytes + kLegacyHeaderSize, 4, nullptr)) {
      KLOG_ERROR("store file header CRC cannot be read");
      return false;
    }
    headerCrc = ReadLittleEndian32(bytes + kLegacyHeaderSize);
    covered = kHeaderSize - 4;
  } else {
    return false;
  }
  // The CRC covers the bytes as read, whatever the fields mean.
  Hashes::CRC32 crc;
  Hashes::GenericHash::ComputeFromBuffer(crc, bytes, covered);
  if (crc.GetValue() != headerCrc) {
    KLOG_ERROR("store file header CRC mismatch");
    return false;
  }
  return true;
}

bool WorkBuffer::SetUp() {
  return buffer.CreateFromExistingBuffer(area, kWorkAreaSize, true, true, kWorkBufferMax, 100,
                                         false, GrowType::kPercent);
}

}  // namespace Korvane::Collections::DB::Persistence
