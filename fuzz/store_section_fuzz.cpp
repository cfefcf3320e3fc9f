// libFuzzer target: fuzzed plain section data in a valid frame.
//
// Mutations of a whole store file almost always break a CRC, so the loader's
// later steps are seldom reached. Here the input is the plain data of one
// record section; the target wraps it in a file with a valid header, the
// section (compressed with zlib, or raw, or encoded, as the options say)
// with its CRC, and a key section, so every input reaches the parsing of
// records and value lists.
//
// Input: byte 0 the options (store_fuzz_support.h; bit 4 writes raw
// sections), byte 1 the record count, byte 2 the file's data version (mod 5),
// byte 3 the number of distinct keys less one (record i gets key number
// i mod (byte 3 + 1), so keys repeat when it is small), then the plain data
// of the record section.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/store_fuzz_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

void PutU32(Bytes& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

void AppendU32(Bytes& bytes, uint32_t value) {
  bytes.resize(bytes.size() + 4);
  PutU32(bytes, bytes.size() - 4, value);
}

// One section of `plain` in the layout of the file flags, with its CRC.
void AppendSection(Bytes& file, const uint8_t* plain, size_t size, uint32_t fileFlags) {
  Bytes payload(plain, plain + size);
  Bytes lengths;
  if ((fileFlags & 0x8) == 0) {
    uLongf packed = compressBound(size);
    payload.resize(packed);
    if (compress(payload.data(), &packed, plain, size) != Z_OK) packed = 0;
    payload.resize(packed);
  }
  if ((fileFlags & 0x4) != 0) {
    StoreFuzzing::InvertingExtension::Invert(payload.data(), payload.size());
    AppendU32(lengths, static_cast<uint32_t>(payload.size()));
  }
  if ((fileFlags & 0x8) == 0) AppendU32(lengths, static_cast<uint32_t>(payload.size()));
  AppendU32(lengths, static_cast<uint32_t>(size));
  lengths.insert(lengths.end(), payload.begin(), payload.end());
  AppendU32(file,
            static_cast<uint32_t>(crc32(0, lengths.data(), static_cast<uInt>(lengths.size()))));
  file.insert(file.end(), lengths.begin(), lengths.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t options = data[0];
  const uint32_t records = data[1];
  const uint32_t dataVersion = data[2] % 5;
  const uint32_t distinctKeys = static_cast<uint32_t>(data[3]) + 1;
  uint32_t fileFlags = 0x1;
  if ((options & 2) != 0) fileFlags |= 0x4;
  if ((options & 16) != 0) fileFlags |= 0x8;

  Bytes file(40, 0);
  AppendSection(file, data + 4, size - 4, fileFlags);
  const uint32_t keyOffset = static_cast<uint32_t>(file.size());
  Bytes keys(static_cast<size_t>(records) * 16, 0);
  for (uint32_t i = 0; i < records; ++i) {
    const uint64_t word = (i % distinctKeys) * 0x9E3779B97F4A7C15ull + 1;
    std::memcpy(keys.data() + 16 * i, &word, sizeof word);
  }
  AppendSection(file, keys.data(), keys.size(), fileFlags);
  std::memcpy(file.data(), "QMTB", 4);
  PutU32(file, 4, 2);
  PutU32(file, 8, dataVersion);
  PutU32(file, 12, records);
  PutU32(file, 16, fileFlags);
  PutU32(file, 20, 16);
  PutU32(file, 24, keyOffset);
  PutU32(file, 36, static_cast<uint32_t>(crc32(0, file.data(), 36)));
  StoreFuzzing::LoadAndUse(options, file.data(), file.size());
  return 0;
}
