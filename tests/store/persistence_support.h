// Test helpers for store persistence: a sandbox standing in for drive C:, an
// extension whose answers a
// test sets, and independent readers of the file's fields (zlib's own crc32
// and uncompress, not the store's code). The stream in memory that the tests
// save to is in memory_stream.h.
//
// Thread safety: one test thread; the sandbox changes process-wide platform
// settings and restores them when destroyed.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "korvane/buffer.h"
#include "korvane/stream.h"
#include "qmt/fault_switch.h"
#include "qmt/platform.h"
#include "store/persistence/store_extension.h"
#include "tests/store/memory_stream.h"
#include "tests/store/store_inspection.h"
#include "tests/support/temp_folder.h"

namespace PersistenceTesting {

using namespace StoreTesting;
using Bytes = std::vector<uint8_t>;
namespace Flags = Korvane::Collections::DB::StoreFlags;

// The decoy registry's parameters.
constexpr uint32_t kRegistryFlags = 0x1A01;
constexpr uint16_t kRegistryDataVersion = 3;

// <base>/c is the host data folder "${P}", which every platform honours
// (Windows does not map drive letters); the store file is
// ${P}\store\decoy.db.
class Sandbox {
 public:
  Sandbox() : folder("decoy-persist"), base(folder.Path().string()) {
    std::filesystem::create_directories(base + "/c/store");
    Korvane::Platform::SetDataFolder((base + "/c").c_str());
  }
  // Restores the settings; the folder goes with its member afterwards.
  ~Sandbox() {
    Korvane::Platform::DisarmFaults();
    Korvane::Platform::SetDataFolder(nullptr);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  static constexpr const char* kStorePath = "${P}\\store\\decoy.db";
  std::string Native(const std::string& name = "decoy.db") const {
    return base + "/c/store/" + name;
  }
  std::string Base() const { return base; }

 private:
  TestSupport::TempFolder folder;
  std::string base;
};

inline Bytes ReadBytes(const std::string& nativePath) {
  std::ifstream in(nativePath, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& nativePath, const Bytes& bytes) {
  std::ofstream out(nativePath, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline uint32_t U32(const Bytes& bytes, size_t at) {
  EXPECT_LE(at + 4, bytes.size());
  if (at + 4 > bytes.size()) return 0;
  return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
         static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

inline void PutU32(Bytes& bytes, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void AppendU32(Bytes& bytes, uint32_t value) {
  bytes.resize(bytes.size() + 4);
  PutU32(bytes, bytes.size() - 4, value);
}

inline uint32_t Crc(const uint8_t* data, size_t size) {
  return static_cast<uint32_t>(crc32(0L, data, static_cast<uInt>(size)));
}

// Sets the header CRC of a version 2 file after a test changed its fields.
inline void ResealHeader(Bytes& file) {
  PutU32(file, 36, Crc(file.data(), 36));
}

struct StoreOptions {
  const char* path = nullptr;
  uint32_t flags = kRegistryFlags;
  uint16_t dataVersion = kRegistryDataVersion;
  uint32_t initialCapacity = 10;
  uint32_t maxRecords = 1000;
  Korvane::Collections::DB::StoreExtension* extension = nullptr;
  Korvane::Utils::DatabaseManager* manager = nullptr;
};

inline bool OpenStore(RecordStore& store, const StoreOptions& o) {
  return store.Open(o.path, o.initialCapacity, o.maxRecords, 100, o.flags, o.dataVersion, 0,
                    o.extension, 1, 0xFFFFFFFFu, o.manager);
}

// The key of test record i: both words vary, so ordering by either shows.
inline UInt128 Key(uint64_t i) {
  return UInt128(i * 0x9E3779B97F4A7C15ull + 11, ~i);
}

// The records of a store, oldest first, as Enumerate visits them.
using Records = std::vector<std::pair<UInt128, Texts>>;

inline Records RecordsOf(RecordStore& store) {
  Records records;
  store.Enumerate(
      [&records](unsigned int, UInt128 key, const StringList& value, void*) {
        records.emplace_back(key, TextsOf(value));
        return true;
      },
      nullptr, false);
  return records;
}

inline void Fill(RecordStore& store, const Records& records) {
  for (const auto& [key, texts] : records) ASSERT_TRUE(store.Set(key, ListOf(texts), true));
}

// An extension with settable answers that records what it was given. Its
// encoding is reversible and visible: every byte XOR 0x5A, then a 4-byte
// trailer "ENC!", so an encoded payload is 4 bytes longer than its input.
class TestExtension : public Korvane::Collections::DB::StoreExtension {
 public:
  bool GetExtraData(uint8_t* buffer, uint32_t capacity, uint32_t& length) override {
    offeredCapacity = capacity;
    if (!giveExtra) return false;
    if (!extra.empty()) std::memcpy(buffer, extra.data(), std::min<size_t>(extra.size(), capacity));
    length = reportedLength != 0 ? reportedLength : static_cast<uint32_t>(extra.size());
    return true;
  }
  bool SetExtraData(const uint8_t* data, uint32_t length, uint32_t dataVersion) override {
    received.assign(data, data + length);
    receivedVersion = dataVersion;
    return acceptExtra;
  }
  bool Encode(const uint8_t* data, uint32_t length, Korvane::Collections::Buffer& output) override {
    ++encodes;
    if (!encodeWorks) return false;
    Bytes encoded(data, data + length);
    for (uint8_t& b : encoded) b ^= 0x5A;
    encoded.insert(encoded.end(), {'E', 'N', 'C', '!'});
    return output.PushBuffer(encoded.data(), static_cast<uint32_t>(encoded.size())) !=
           Korvane::Collections::Buffer::kNoOffset;
  }
  bool Decode(const uint8_t* data, uint32_t length, Korvane::Collections::Buffer& output) override {
    ++decodes;
    if (!decodeWorks || length < 4 || std::memcmp(data + length - 4, "ENC!", 4) != 0) return false;
    Bytes decoded(data, data + length - 4);
    for (uint8_t& b : decoded) b ^= 0x5A;
    decoded.resize(decoded.size() + decodeExtraBytes);
    return output.PushBuffer(decoded.data(), static_cast<uint32_t>(decoded.size())) !=
           Korvane::Collections::Buffer::kNoOffset;
  }

  Bytes extra;
  bool giveExtra = true;
  uint32_t reportedLength = 0;
  bool acceptExtra = true;
  bool encodeWorks = true;
  bool decodeWorks = true;
  uint32_t decodeExtraBytes = 0;
  uint32_t offeredCapacity = 0;
  Bytes received;
  uint32_t receivedVersion = 0;
  int encodes = 0;
  int decodes = 0;
};

// One section of a file, as an independent reader sees it.
struct SectionView {
  size_t offset = 0;
  size_t headerSize = 0;
  uint32_t crc = 0;
  uint32_t encodedLength = 0;
  uint32_t compressedLength = 0;
  uint32_t plainLength = 0;
  Bytes payload;
  bool crcMatches = false;
  size_t end = 0;
};

inline SectionView ReadSectionAt(const Bytes& file, size_t offset, uint32_t fileFlags) {
  SectionView s;
  s.offset = offset;
  size_t at = offset;
  s.crc = U32(file, at);
  at += 4;
  const size_t lengthsStart = at;
  if ((fileFlags & 0x4) != 0) s.encodedLength = U32(file, at), at += 4;
  if ((fileFlags & 0x8) == 0) s.compressedLength = U32(file, at), at += 4;
  s.plainLength = U32(file, at);
  at += 4;
  s.headerSize = at - offset;
  const size_t payloadLength = s.encodedLength != 0     ? s.encodedLength
                               : (fileFlags & 0x8) == 0 ? s.compressedLength
                                                        : s.plainLength;
  if (at + payloadLength > file.size()) {
    ADD_FAILURE() << "section payload beyond the file";
    return s;
  }
  s.payload.assign(file.begin() + static_cast<long>(at),
                   file.begin() + static_cast<long>(at + payloadLength));
  s.crcMatches = Crc(file.data() + lengthsStart, at - lengthsStart + payloadLength) == s.crc;
  s.end = at + payloadLength;
  return s;
}

// The plain data of a compressed payload, by zlib itself.
inline Bytes Inflate(const Bytes& payload, uint32_t plainLength) {
  Bytes plain(plainLength + 1);
  uLongf produced = plain.size();
  EXPECT_EQ(uncompress(plain.data(), &produced, payload.data(), payload.size()), Z_OK);
  plain.resize(produced);
  return plain;
}

// A section of `plain` data in the layout of `fileFlags` (compressed or raw),
// made with zlib directly, with its CRC.
inline Bytes Section(const Bytes& plain, uint32_t fileFlags) {
  Bytes lengths;
  Bytes payload = plain;
  if ((fileFlags & 0x8) == 0) {
    uLongf size = compressBound(plain.size());
    payload.resize(size);
    EXPECT_EQ(compress(payload.data(), &size, plain.data(), plain.size()), Z_OK);
    payload.resize(size);
    AppendU32(lengths, static_cast<uint32_t>(size));
  }
  AppendU32(lengths, static_cast<uint32_t>(plain.size()));
  Bytes covered = lengths;
  covered.insert(covered.end(), payload.begin(), payload.end());
  Bytes section;
  AppendU32(section, Crc(covered.data(), covered.size()));
  section.insert(section.end(), covered.begin(), covered.end());
  return section;
}

// A compressed registry file whose records each fill a section of their own
// with `record(i)` (the record data behind its length), keyed Key(i).
inline Bytes FileOfSections(uint32_t records, const std::function<Bytes(uint32_t)>& record) {
  Bytes file(40, 0);
  Bytes keys;
  for (uint32_t i = 0; i < records; ++i) {
    const Bytes data = record(i);
    Bytes plain;
    AppendU32(plain, static_cast<uint32_t>(data.size()));
    plain.insert(plain.end(), data.begin(), data.end());
    const Bytes section = Section(plain, 1);
    file.insert(file.end(), section.begin(), section.end());
    const UInt128 key = Key(i);
    keys.insert(keys.end(), reinterpret_cast<const uint8_t*>(key.words),
                reinterpret_cast<const uint8_t*>(key.words) + 16);
  }
  const uint32_t keyOffset = static_cast<uint32_t>(file.size());
  const Bytes keySection = Section(keys, 1);
  file.insert(file.end(), keySection.begin(), keySection.end());
  std::memcpy(file.data(), "QMTB", 4);
  PutU32(file, 4, 2);
  PutU32(file, 8, kRegistryDataVersion);
  PutU32(file, 12, records);
  PutU32(file, 16, 1);
  PutU32(file, 20, 16);
  PutU32(file, 24, keyOffset);
  ResealHeader(file);
  return file;
}

// Record data of `strings` strings of `length` bytes each: a value list as
// small in the file as zlib can make it and as large in memory as the file
// format lets it be.
inline Bytes ListOfRepeats(uint32_t strings, uint32_t length) {
  Bytes data = {0, 0};
  AppendU32(data, strings);
  data.reserve(data.size() + static_cast<size_t>(strings) * (4 + length));
  for (uint32_t i = 0; i < strings; ++i) {
    AppendU32(data, length);
    data.insert(data.end(), length, 'a');
  }
  return data;
}

// The most a load of a file of `size` bytes may allocate, as
// doc/store-format.md states it.
inline uint64_t LoadBound(uint64_t size) {
  const uint64_t workBuffer = std::min<uint64_t>(1032 * size, 0x1900000);
  return 32 * size + (16u << 20) + 3 * workBuffer + (64u << 10);
}

}  // namespace PersistenceTesting
