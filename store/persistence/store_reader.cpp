// Loading a RecordStore: ReadStore and its steps, and the file (or host
// storage, store/persistence/host_storage.cpp) around it.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "korvane/file.h"
#include "korvane/file_system.h"
#include "korvane/hashes.h"
#include "korvane/log.h"
#include "korvane/stream.h"
#include "korvane/stream_buffer.h"
#include "korvane/zlib.h"
#include "store/persistence/store_extension.h"
#include "store/persistence/store_file.h"
#include "store/record_store.h"

namespace Korvane::Collections::DB {

namespace {

using Persistence::FileHeader;
namespace FileFlags = Persistence::FileFlags;

// Reads one u32 length field of a section header and adds it to the CRC.
bool ReadLengthField(OS::Stream& stream, Hashes::CRC32& crc, uint32_t& value) {
  uint8_t bytes[4];
  if (!stream.Read(bytes, sizeof bytes, nullptr)) return false;
  crc.Update(bytes, sizeof bytes);
  value = Persistence::ReadLittleEndian32(bytes);
  return true;
}

}  // namespace

bool RecordStore::ReadStore(OS::Stream& stream, uint64_t streamSize) {
  Persistence::WorkBuffer section;
  Persistence::WorkBuffer keys;
  Persistence::WorkBuffer scratch;
  if (!section.SetUp() || !keys.SetUp() || !scratch.SetUp()) {
    KLOG_WARNING("store load: work buffers cannot be set up");
    return false;
  }
  FileHeader header;
  if (!header.ReadFrom(stream)) {
    KLOG_WARNING("store load: header rejected");
    return false;
  }
  // A version 1 file is recognised but holds nothing that is still read.
  if (header.formatVersion == Persistence::kLegacyFormatVersion) {
    ignoredData = IgnoredData::kVersionOne;
    return true;
  }
  if (header.dataVersion > dataVersion) {
    KLOG_WARNING("store load: file data version is newer, file ignored", header.dataVersion,
                 dataVersion);
    ignoredData = IgnoredData::kNewerData;
    return true;
  }
  if (HasFlag(flags, StoreFlags::SkipOlderData) && header.dataVersion < dataVersion) {
    KLOG_WARNING("store load: file data version is older, file ignored", header.dataVersion,
                 dataVersion);
    ignoredData = IgnoredData::kOlderData;
    return true;
  }
  if (HasFlag(header.fileFlags, FileFlags::EncodedSections) && extension == nullptr) {
    KLOG_WARNING("store load: encoded sections need an extension");
    return false;
  }
  // Without an extension the extra data is skipped: sections are found by
  // their offsets.
  if (extension != nullptr && header.extraLength > 0) {
    if (header.extraLength > Persistence::kExtraCapacity ||
        static_cast<uint64_t>(header.extraLength) + Persistence::kHeaderSize > streamSize) {
      KLOG_WARNING("store load: extra data longer than allowed or present", header.extraLength);
      return false;
    }
    Buffer& extra = scratch.buffer;
    extra.Reset();
    if (extra.AllocateBuffer(header.extraLength) != 0 ||
        !stream.Read(extra.GetUnsafePointer(0, 0), header.extraLength, nullptr)) {
      KLOG_WARNING("store load: extra data cannot be read");
      return false;
    }
    if (header.extraCrc != 0) {
      Hashes::CRC32 crc;
      Hashes::GenericHash::ComputeFromBuffer(crc, extra.GetUnsafePointer(0, 0), header.extraLength);
      if (crc.GetValue() != header.extraCrc) {
        KLOG_WARNING("store load: extra data CRC mismatch");
        return false;
      }
    }
    if (!extension->SetExtraData(extra.GetUnsafePointer(0, 0), header.extraLength,
                                 header.dataVersion)) {
      KLOG_WARNING("store load: extension refused the extra data");
      return false;
    }
  }
  if (header.recordCount == 0) return true;
  // The records' count is checked against the keys the file can hold and
  // against what the load may allocate before the store grows for it.
  Persistence::LoadAllowance allowance(streamSize);
  const uint64_t firstSection =
      static_cast<uint64_t>(Persistence::kHeaderSize) + header.extraLength;
  const uint64_t target = static_cast<uint64_t>(count) + header.recordCount;
  if (static_cast<uint64_t>(header.recordCount) * Persistence::kKeySize >
          MostPlainBytes(streamSize > firstSection ? streamSize - firstSection : 0,
                         header.fileFlags) ||
      !allowance.Take(target > capacity ? (target - capacity) * kNodeFootprint : 0)) {
    KLOG_WARNING("store load: more records than the file can hold", header.recordCount, streamSize);
    return false;
  }
  // One growth to the final size: loading never grows step by step, and a
  // file with more records than the store may hold fails here.
  if (!Grow(target < kGrowByPolicy ? static_cast<uint32_t>(target) : kGrowByPolicy - 1, false)) {
    KLOG_WARNING("store load: records do not fit the store", header.recordCount, maxRecords);
    return false;
  }
  const SectionSource source{stream, streamSize, header.fileFlags};
  if (!ReadSection(source, firstSection, section.buffer, scratch.buffer)) {
    KLOG_WARNING("store load: first record section unreadable");
    return false;
  }
  uint64_t next = stream.GetPosition();
  if (!ReadSection(source, header.keySectionOffset, keys.buffer, scratch.buffer)) {
    KLOG_WARNING("store load: key section unreadable");
    return false;
  }
  if (!LoadItems(source, header, next, keys.buffer, section.buffer, scratch.buffer, allowance)) {
    KLOG_WARNING("store load: records cannot be loaded");
    return false;
  }
  return true;
}

uint64_t RecordStore::MostPlainBytes(uint64_t present, uint32_t fileFlags) {
  // An extension's encoding may shrink data by any factor; only the work
  // buffers' limit holds for it.
  if (HasFlag(fileFlags, FileFlags::EncodedSections)) return Persistence::kWorkBufferMax;
  if (HasFlag(fileFlags, FileFlags::RawSections)) return present;
  return present * Persistence::kMaxInflateRatio;
}

bool RecordStore::ReadSection(const SectionSource& source, uint64_t offset, Buffer& output,
                              Buffer& scratch) {
  OS::Stream& stream = source.stream;
  const bool encoded = HasFlag(source.fileFlags, FileFlags::EncodedSections);
  const bool compressed = !HasFlag(source.fileFlags, FileFlags::RawSections);
  Hashes::CRC32 crc;
  if (offset > source.size || !stream.SetPosition(offset)) {
    KLOG_WARNING("store load: section offset unreachable", offset);
    return false;
  }
  uint8_t crcBytes[4];
  uint32_t encodedLength = 0;
  uint32_t compressedLength = 0;
  uint32_t plainLength = 0;
  if (!stream.Read(crcBytes, sizeof crcBytes, nullptr) ||
      (encoded && !ReadLengthField(stream, crc, encodedLength)) ||
      (compressed && !ReadLengthField(stream, crc, compressedLength)) ||
      !ReadLengthField(stream, crc, plainLength)) {
    KLOG_WARNING("store load: section header cannot be read");
    return false;
  }
  if (encodedLength > Persistence::kWorkBufferMax || plainLength > Persistence::kWorkBufferMax ||
      compressedLength > Persistence::kWorkBufferMax) {
    KLOG_WARNING("store load: section length above the limit");
    return false;
  }
  uint32_t payloadLength = plainLength;
  if (encoded && encodedLength != 0) {
    payloadLength = encodedLength;
  } else if (compressed) {
    payloadLength = compressedLength;
  }
  // Nothing is allocated for a payload the stream does not hold, nor for
  // more plain data than the payload can inflate to.
  const uint64_t position = stream.GetPosition();
  const uint64_t present = position < source.size ? source.size - position : 0;
  if (payloadLength > present ||
      (compressed && plainLength > MostPlainBytes(compressedLength, FileFlags::FixedKeys))) {
    KLOG_WARNING("store load: section lengths beyond the bytes present", payloadLength, present);
    return false;
  }
  // Each stage (decode, inflate) moves the data from one buffer into the
  // other, so the raw payload starts where the last stage ends in `output`.
  const bool oddStages = encoded != compressed;
  Buffer* current = oddStages ? &scratch : &output;
  Buffer* spare = oddStages ? &output : &scratch;
  output.Reset();
  scratch.Reset();
  if (current->AllocateBuffer(payloadLength) != 0 ||
      !stream.Read(current->GetUnsafePointer(0, 0), payloadLength, nullptr)) {
    KLOG_WARNING("store load: section payload cannot be read", payloadLength);
    return false;
  }
  crc.Update(current->GetUnsafePointer(0, 0), payloadLength);
  if (crc.GetValue() != Persistence::ReadLittleEndian32(crcBytes)) {
    KLOG_WARNING("store load: section CRC mismatch");
    return false;
  }
  if (encoded) {
    // The room reserved for the decoded data is no more than the payload;
    // the buffer grows (to its limit) for an extension that needs more.
    const uint32_t room = plainLength > compressedLength ? plainLength : compressedLength;
    spare->Reset();
    if (spare->AllocateBuffer(room < payloadLength ? room : payloadLength) != 0) {
      KLOG_WARNING("store load: no room to decode a section", room);
      return false;
    }
    spare->Reset();
    if (!extension->Decode(current->GetUnsafePointer(0, 0), payloadLength, *spare) ||
        spare->GetLength() > room) {
      KLOG_WARNING("store load: section cannot be decoded");
      return false;
    }
    Buffer* decoded = spare;
    spare = current;
    current = decoded;
  }
  if (compressed) {
    // The inflater reads exactly the bytes that are there: a decoded stream
    // shorter or longer than its declared length is damage, not data.
    if (current->GetLength() != compressedLength) {
      KLOG_WARNING("store load: compressed length does not match the data");
      return false;
    }
    spare->Reset();
    uint32_t produced = plainLength;
    if (spare->AllocateBuffer(plainLength) != 0 ||
        !ZLib::ZlibUncompress(spare->GetUnsafePointer(0, 0), &produced,
                              current->GetUnsafePointer(0, 0), compressedLength) ||
        produced != plainLength) {
      KLOG_WARNING("store load: section cannot be inflated");
      return false;
    }
    current = spare;
  }
  if (current != &output || output.GetLength() != plainLength) {
    KLOG_WARNING("store load: section length differs from its plain length");
    return false;
  }
  return true;
}

bool RecordStore::LoadItems(const SectionSource& source, const FileHeader& header, uint64_t& next,
                            const Buffer& keys, Buffer& section, Buffer& scratch,
                            Persistence::LoadAllowance& allowance) {
  // BinarySearch keeps a sorted array, so records handed to it in file
  // order would each move the entries behind their place: quadratic in the
  // records. Into an empty store they join its index once they are read, in
  // key order, each at the end; the repeated key that fails the load is
  // found beforehand, so the records before it stay, as they would.
  LoadOrder order;
  std::unique_ptr<uint32_t[]> orderMemory;
  if (count == 0 && (flags & StoreFlags::kSearchMask) == StoreFlags::SearchBinary) {
    const uint32_t present = keys.GetLength() / Persistence::kKeySize;
    const uint32_t n = header.recordCount < present ? header.recordCount : present;
    orderMemory.reset(new (std::nothrow) uint32_t[2 * static_cast<size_t>(n) + 1]);
    if (orderMemory != nullptr) {
      order.sortedIndex = true;
      order.records = n;
      order.byKey = orderMemory.get();
      order.nodeOf = orderMemory.get() + n;
      std::fill(order.nodeOf, order.nodeOf + n, kNoNode);
      SortByKey(keys, n, order.byKey, order.firstRepeated);
    }
  }
  const bool loaded = LoadEachItem(source, header, next, keys, section, scratch, allowance, order);
  if (order.sortedIndex) IndexInKeyOrder(order);
  return loaded;
}

void RecordStore::SortByKey(const Buffer& keys, uint32_t n, uint32_t* order,
                            uint32_t& firstRepeated) {
  firstRepeated = kNoNode;
  if (n == 0) return;
  const uint8_t* bytes = keys.GetUnsafePointer(0, n * Persistence::kKeySize);
  const auto keyAt = [bytes](uint32_t i) {
    Types::UInt128 key;
    std::memcpy(&key, bytes + static_cast<size_t>(i) * Persistence::kKeySize,
                Persistence::kKeySize);
    return key;
  };
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  std::sort(order, order + n, [&keyAt](uint32_t a, uint32_t b) {
    const Types::UInt128 ka = keyAt(a);
    const Types::UInt128 kb = keyAt(b);
    return ka < kb || (ka == kb && a < b);
  });
  // Within a run of equal keys the first record is loaded, the later ones
  // repeat it.
  for (uint32_t i = 1; i < n; ++i) {
    if (keyAt(order[i]) == keyAt(order[i - 1]) && order[i] < firstRepeated) {
      firstRepeated = order[i];
    }
  }
}

void RecordStore::IndexInKeyOrder(const LoadOrder& order) {
  for (uint32_t k = 0; k < order.records; ++k) {
    const uint32_t node = order.nodeOf[order.byKey[k]];
    if (node == kNoNode) continue;
    search->GetLocation(&nodes[node].key, nodes);
    search->InsertNewElement(node);
  }
}

bool RecordStore::LoadEachItem(const SectionSource& source, const FileHeader& header,
                               uint64_t& next, const Buffer& keys, Buffer& section, Buffer& scratch,
                               Persistence::LoadAllowance& allowance, LoadOrder& order) {
  const bool prefixedKeys = HasFlag(header.fileFlags, FileFlags::PrefixedKeys);
  // 64-bit offsets: lengths read from the file can never wrap them.
  uint64_t k = 0;
  uint64_t p = 0;
  PoolSectionTexts(section.GetLength(), allowance);
  for (uint32_t i = 0; i < header.recordCount; ++i) {
    if (p > section.GetLength()) {
      KLOG_WARNING("store load: record runs past its section", p);
      return false;
    }
    if (p == section.GetLength()) {
      if (next >= header.keySectionOffset) {
        KLOG_WARNING("store load: record sections run into the key section");
        return false;
      }
      if (!ReadSection(source, next, section, scratch)) {
        KLOG_WARNING("store load: next record section unreadable");
        return false;
      }
      next = source.stream.GetPosition();
      p = 0;
      PoolSectionTexts(section.GetLength(), allowance);
    }
    uint64_t keySize = header.keySize;
    if (prefixedKeys) {
      if (k + 4 > keys.GetLength()) return false;
      keySize = static_cast<uint64_t>(Persistence::ReadLittleEndian32(
                    keys.GetUnsafePointer(static_cast<uint32_t>(k), 4))) +
                4;
    }
    if (k >= keys.GetLength()) return false;
    if (keySize != Persistence::kKeySize) {
      KLOG_WARNING("store load: key size is not 16", keySize);
      return false;
    }
    const uint8_t* key = keys.GetUnsafePointer(static_cast<uint32_t>(k), Persistence::kKeySize);
    if (key == nullptr) {
      KLOG_WARNING("store load: key section ends inside a key", k);
      return false;
    }
    const uint8_t* lengthBytes = section.GetUnsafePointer(static_cast<uint32_t>(p), 4);
    if (lengthBytes == nullptr) {
      KLOG_WARNING("store load: record length missing", p);
      return false;
    }
    const uint32_t length = Persistence::ReadLittleEndian32(lengthBytes);
    if (p + 4 + length > section.GetLength()) {
      KLOG_WARNING("store load: record longer than the rest of its section", p, length);
      return false;
    }
    const uint32_t node = freeHead;
    if (!LoadRecord(key, section, static_cast<uint32_t>(p + 4), length, allowance,
                    order.sortedIndex ? (i == order.firstRepeated ? kRepeatedKey : kIndexLater)
                                      : kIndexNow)) {
      return false;
    }
    if (order.sortedIndex && i < order.records) order.nodeOf[i] = node;
    p += static_cast<uint64_t>(length) + 4;
    k += Persistence::kKeySize;
  }
  return true;
}

void RecordStore::PoolSectionTexts(uint32_t bytes, Persistence::LoadAllowance& allowance) {
  // Each string's form is its bytes after a four-byte length, so the
  // section's bytes hold every text with its NUL.
  if (bytes == 0 || bytes > *allowance.Left() || !loadedTexts.Reserve(bytes)) return;
  allowance.Take(bytes);
}

bool RecordStore::LoadRecord(const uint8_t* key, const Buffer& section, uint32_t start,
                             uint32_t length, Persistence::LoadAllowance& allowance,
                             RecordIndexing indexing) {
  // The record is built in the first free node and joins the record list
  // last, so a failure at any step leaves the store as it was before.
  const uint32_t node = freeHead;
  StorageNode& target = nodes[node];
  std::memcpy(&target.key, key, Persistence::kKeySize);
  if (target.valueOffset != kNoNode) ValueOf(node).~StringList();
  target.valueOffset = valueSize * node;
  StringList& value = *new (values + target.valueOffset) StringList();
  StreamBuffer window(section, start, length, true);
  if (!value.Deserialize(window, allowance.Left(), &loadedTexts)) {
    KLOG_WARNING("store load: value list unreadable");
    return false;
  }
  if (indexing == kRepeatedKey ||
      (indexing == kIndexNow && search->GetLocation(&target.key, nodes) != kNoNode)) {
    KLOG_WARNING("store load: key present twice");
    return false;
  }
  if (indexing == kIndexNow && !search->InsertNewElement(node)) {
    KLOG_WARNING("store load: strategy refused a record", node);
    return false;
  }
  // Room was made for every record up front, so the node is the free head
  // and linking it cannot fail.
  return InsertNewElement(false);
}

bool RecordStore::LoadFromFile() {
  if (!OS::FileSystem::FileExists(path, false)) return true;
  OS::File file;
  if (!file.OpenRead(path, false)) {
    KLOG_WARNING("store load: store file cannot be opened", path);
    return false;
  }
  return ReadStore(file, file.GetSize());
}

bool RecordStore::LoadFromStorage() {
  if (path[0] == '\0') return true;
  return manager != nullptr ? LoadThroughManager() : LoadFromFile();
}

bool RecordStore::Load() {
  if (valueSize == 0) {
    KLOG_WARNING("store load on a closed store");
    return false;
  }
  if (LoadFromStorage()) return true;
  KLOG_ERROR("store load failed");
  if (!HasFlag(flags, StoreFlags::ClearOnLoadFailure)) return false;
  if (Clear()) {
    ignoredData = IgnoredData::kRefused;
    return true;
  }
  KLOG_WARNING("store load: clear after failed load failed");
  return false;
}

}  // namespace Korvane::Collections::DB
