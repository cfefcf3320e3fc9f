// Saving a RecordStore: WriteStore and its steps, and the replacement of the
// store file through a temporary file.
#include "korvane/file.h"
#include "korvane/file_system.h"
#include "korvane/hashes.h"
#include "korvane/log.h"
#include "korvane/stream.h"
#include "korvane/zlib.h"
#include "store/persistence/store_extension.h"
#include "store/persistence/store_file.h"
#include "store/record_store.h"

namespace Korvane::Collections::DB {

namespace {

using Persistence::FileHeader;
namespace FileFlags = Persistence::FileFlags;

// Writes the same four bytes that UpdateWithUInt32 feeds to a CRC, so a length hashed there
// matches what ReadSection later hashes from the file.
bool WriteUInt32(OS::Stream& stream, uint32_t value) {
  uint8_t bytes[4];
  Persistence::WriteLittleEndian32(bytes, value);
  return stream.Write(bytes, sizeof bytes, nullptr);
}

void UpdateWithUInt32(Hashes::CRC32& crc, uint32_t value) {
  uint8_t bytes[4];
  Persistence::WriteLittleEndian32(bytes, value);
  crc.Update(bytes, sizeof bytes);
}

// How many numbered names KeepIgnoredFile tries before it gives up.
constexpr uint32_t kAsideNames = 100;

bool WriteHeader(OS::Stream& stream, const FileHeader& header) {
  uint8_t bytes[Persistence::kHeaderSize];
  header.Encode(bytes);
  return stream.Write(bytes, sizeof bytes, nullptr);
}

}  // namespace

// Writes the header twice: first provisionally to hold its place, then at position 0 once the
// record count, key section offset and CRCs are known. In between come the extra data, the record
// sections and the key section. The stream must start at position 0 and be seekable, since the
// offsets stored are absolute.
bool RecordStore::WriteStore(OS::Stream& stream) {
  Persistence::WorkBuffer record;
  Persistence::WorkBuffer section;
  Persistence::WorkBuffer keys;
  Persistence::WorkBuffer scratch;
  if (!record.SetUp() || !section.SetUp() || !keys.SetUp() || !scratch.SetUp()) {
    KLOG_WARNING("store save: work buffers cannot be set up");
    return false;
  }

  // The extension writes its data straight into the scratch buffer's area,
  // which is free until the records are compressed.
  uint32_t extraLength = 0;
  if (extension != nullptr) {
    if (!extension->GetExtraData(scratch.area, Persistence::kExtraCapacity, extraLength)) {
      KLOG_WARNING("store save: extension gave no extra data");
      // A refusal by the extension does not stop the save. The length is cleared because the call
      // may have changed it, and the file is then written without extra data.
      extraLength = 0;
    } else if (extraLength > Persistence::kExtraCapacity) {
      KLOG_WARNING("store save: extra data too long", extraLength);
      return false;
    }
  } else if (HasFlag(flags, StoreFlags::RequireExtension)) {
    KLOG_WARNING("store save: extension required");
    return false;
  }

  FileHeader header;
  header.formatVersion = Persistence::kFormatVersion;
  header.dataVersion = dataVersion;
  // This count is provisional: SaveItems takes one off for each record it leaves out.
  header.recordCount = count;
  header.keySize = Persistence::kKeySize;
  header.extraLength = extraLength;
  header.fileFlags = FileFlags::FixedKeys;
  if (extension != nullptr && HasFlag(flags, StoreFlags::RequireExtension)) {
    header.fileFlags |= FileFlags::EncodedSections;
  }
  if (HasFlag(flags, StoreFlags::NoCompression)) header.fileFlags |= FileFlags::RawSections;

  // Until the final header write the stream starts with a zero magic, so a
  // save that stops half-way never passes as a store file.
  if (!WriteHeader(stream, header)) {
    KLOG_WARNING("store save: header cannot be written");
    return false;
  }
  // The first header write ended at byte 40, so the extra data starts there and the first record
  // section follows it. With 100 bytes of extra data that section begins at 140, the offset
  // ReadStore computes from extraLength.
  if (extraLength > 0) {
    Hashes::CRC32 crc;
    Hashes::GenericHash::ComputeFromBuffer(crc, scratch.area, extraLength);
    header.extraCrc = crc.GetValue();
    if (!stream.Write(scratch.area, extraLength, nullptr)) {
      KLOG_WARNING("store save: extra data cannot be written");
      return false;
    }
  }
  uint64_t loadCost = 0;
  if (count > 0) {
    if (!SaveItems(stream, header, record.buffer, section.buffer, keys.buffer, scratch.buffer,
                   loadCost)) {
      KLOG_WARNING("store save: records cannot be written");
      return false;
    }
    // SaveItems writes a section only when the next record would overfill it, so the last one is
    // still waiting here. It is empty if every record was skipped.
    if (section.buffer.GetLength() > 0 && !SaveSection(stream, section.buffer, scratch.buffer)) {
      KLOG_WARNING("store save: last record section cannot be written");
      return false;
    }
    const uint64_t keySectionOffset = stream.GetPosition();
    // The check has to come before the cast to 32 bits below, which would otherwise silently cut
    // the offset down.
    if (!FitsFileOffset(keySectionOffset)) {
      KLOG_WARNING("store save: the key section would lie beyond a 32-bit offset",
                   keySectionOffset);
      return false;
    }
    header.keySectionOffset = static_cast<uint32_t>(keySectionOffset);
    if (!SaveSection(stream, keys.buffer, scratch.buffer)) {
      KLOG_WARNING("store save: key section cannot be written");
      return false;
    }
    // A file that its own load would refuse is not written over a good one.
    const uint64_t size = stream.GetPosition();
    // Mirrors what a load takes from its allowance, using the count left after skipped records. A
    // file of 1000 bytes allows 32 * 1000 + 16777216 = 16809216 bytes, so a small file that
    // expands into more than that is refused.
    loadCost += static_cast<uint64_t>(header.recordCount) * kNodeFootprint;
    if (loadCost > Persistence::LoadAllowance::For(size)) {
      KLOG_WARNING("store save: the records need more memory than a load of the file may take",
                   loadCost, size);
      return false;
    }
  }
  header.magic = Persistence::kMagic;
  // Covers the first 36 bytes, all but headerCrc itself. It must follow the last change to any
  // other field, the magic included, or ReadFrom will reject the file.
  header.headerCrc = header.Checksum(Persistence::kHeaderSize - 4);
  if (!stream.SetPosition(0)) {
    KLOG_WARNING("store save: cannot return to the header");
    return false;
  }
  if (!WriteHeader(stream, header)) {
    KLOG_WARNING("store save: final header cannot be written");
    return false;
  }
  return true;
}

// Walks the record list from head and appends each key to keys and each length-prefixed value to
// section. Keys and values are paired only by position, so a record must end up in both or in
// neither. Adds to loadCost what the values will need in memory when loaded.
bool RecordStore::SaveItems(OS::Stream& stream, FileHeader& header, Buffer& record, Buffer& section,
                            Buffer& keys, Buffer& scratch, uint64_t& loadCost) {
  const bool skipBadValues = HasFlag(flags, StoreFlags::SkipBadValues);
  for (uint32_t node = head; node != kNoNode; node = nodes[node].next) {
    record.Reset();
    if (!ValueOf(node).Serialize(record)) {
      KLOG_ERROR("store save: value cannot be serialised");
      // The count drops before the choice to skip or stop, so with SkipBadValues the header
      // matches the records actually written. Nothing of this record is in keys or section yet, so
      // skipping needs no undoing.
      --header.recordCount;
      if (skipBadValues) continue;
      KLOG_WARNING("store save: stopped at a value that cannot be serialised");
      return false;
    }
    const uint32_t keysBefore = keys.GetLength();
    if (keys.PushBuffer(&nodes[node].key, Persistence::kKeySize) == Buffer::kNoOffset) {
      --header.recordCount;
      // Removes whatever part of the key was appended. A leftover would shift every later key away
      // from its value, so if it cannot be removed the save fails even with SkipBadValues.
      if (!keys.Truncate(keysBefore)) {
        KLOG_WARNING("store save: key list cannot be restored");
        return false;
      }
      if (skipBadValues) continue;
      KLOG_WARNING("store save: key cannot be appended");
      return false;
    }
    // The 4 is the record's length prefix. With 5242000 bytes in the section, a 900-byte record
    // gives 5242904, above the target of 5242880, so the section is written and emptied first. A
    // record that is larger than the target on its own goes into an empty section, limited only by
    // the work buffer.
    const uint64_t grown = static_cast<uint64_t>(section.GetLength()) + 4 + record.GetLength();
    if (section.GetLength() > 0 && grown > Persistence::kSectionTarget &&
        !SaveSection(stream, section, scratch)) {
      KLOG_WARNING("store save: full record section cannot be written");
      return false;
    }
    // A failure here ends the save even with SkipBadValues, because the record's key is already in
    // the key list.
    if (section.PushUInt32(record.GetLength()) == Buffer::kNoOffset ||
        section.PushBuffer(record.GetUnsafePointer(0, 0), record.GetLength()) ==
            Buffer::kNoOffset) {
      KLOG_WARNING("store save: record does not fit its section");
      return false;
    }
    loadCost += ValueOf(node).LoadFootprint();
  }
  return true;
}

// Writes one section at the stream's position: CRC, optional encoded and compressed lengths, plain
// length, payload. The data moves between the two buffers at each stage, from input to scratch
// when compressed and into the other one when encoded, so the contents of both are used up. With
// encoding on, the extension must be set; WriteStore makes sure of that before any section is
// saved.
bool RecordStore::SaveSection(OS::Stream& stream, Buffer& input, Buffer& scratch) {
  const bool compress = !HasFlag(flags, StoreFlags::NoCompression);
  const bool encode = HasFlag(flags, StoreFlags::RequireExtension);
  Hashes::CRC32 crc;
  const uint32_t plainLength = input.GetLength();
  uint32_t compressedLength = 0;
  uint32_t encodedLength = 0;
  Buffer* data = &input;
  Buffer* spare = &scratch;

  if (compress) {
    scratch.Reset();
    // Starts as the worst-case size, which is both the room allocated and the capacity given to
    // Zcompress, and then becomes the real compressed size.
    compressedLength = ZLib::ZcompressBound(plainLength);
    if (scratch.AllocateBuffer(compressedLength) != 0) {
      KLOG_WARNING("store save: no room to compress a section", compressedLength);
      return false;
    }
    if (!ZLib::Zcompress(scratch.GetUnsafePointer(0, 0), &compressedLength,
                         input.GetUnsafePointer(0, 0), plainLength,
                         Persistence::kCompressionLevel) ||
        compressedLength == 0) {
      KLOG_WARNING("store save: section cannot be compressed");
      return false;
    }
    // Cuts off the unused worst-case room, since the encoding, the CRC and the write below all
    // take the buffer's length as the size of the data.
    if (!scratch.Truncate(compressedLength)) {
      KLOG_WARNING("store save: compressed section cannot be cut to length");
      return false;
    }
    data = &scratch;
    spare = &input;
  }
  if (encode) {
    // After compression the spare buffer is input itself, whose plain bytes are no longer needed;
    // plainLength was saved before this point.
    spare->Reset();
    if (!extension->Encode(data->GetUnsafePointer(0, 0), data->GetLength(), *spare)) {
      KLOG_WARNING("store save: section cannot be encoded");
      return false;
    }
    encodedLength = spare->GetLength();
    // ReadSection takes an encoded length of 0 to mean that the payload has its compressed or
    // plain length, so a zero must not reach the file.
    if (encodedLength == 0) {
      KLOG_WARNING("store save: section encoded to nothing");
      return false;
    }
    // The CRC takes in the encoded length, the compressed length, the plain length and then the
    // payload, in the order they lie in the file. ReadSection hashes them as it reads, so this
    // order and the write order below must change together.
    UpdateWithUInt32(crc, encodedLength);
    data = spare;
  }
  if (compress) UpdateWithUInt32(crc, compressedLength);
  UpdateWithUInt32(crc, plainLength);
  crc.Update(data->GetUnsafePointer(0, 0), data->GetLength());
  crc.Final();

  const bool written =
      WriteUInt32(stream, crc.GetValue()) && (!encode || WriteUInt32(stream, encodedLength)) &&
      (!compress || WriteUInt32(stream, compressedLength)) && WriteUInt32(stream, plainLength) &&
      stream.Write(data->GetUnsafePointer(0, 0), data->GetLength(), nullptr);
  if (!written) {
    KLOG_WARNING("store save: section cannot be written");
    return false;
  }
  // Hands the buffer back empty, so SaveItems can start the next section in it.
  input.Reset();
  return true;
}

const char* RecordStore::IgnoredDataSuffix(IgnoredData reason) {
  switch (reason) {
    case IgnoredData::kNewerData:
      return ".newer-data";
    case IgnoredData::kVersionOne:
      return ".version-1";
    case IgnoredData::kOlderData:
      return ".older-data";
    case IgnoredData::kRefused:
    case IgnoredData::kNone:
      break;
  }
  return ".refused";
}

// Moves a file whose contents the load passed over to a free name beside it, before SaveToFile's
// rename would replace it. Returns false if the file cannot be moved, and the save then stops with
// the file still in place.
bool RecordStore::KeepIgnoredFile() {
  if (ignoredData == IgnoredData::kNone) return true;
  if (!OS::FileSystem::FileExists(path, false)) {
    ignoredData = IgnoredData::kNone;
    return true;
  }
  // The first try has no number and later ones do: the suffix .newer-data is followed by
  // .newer-data.1 and so on up to .newer-data.99. A taken name leads to the next try, while a
  // failed move ends the search at once.
  for (uint32_t attempt = 0; attempt < kAsideNames; ++attempt) {
    Utils::String aside;
    char number[12] = {};
    const bool named =
        aside.Add(path, -1) && aside.Add(IgnoredDataSuffix(ignoredData), -1) &&
        (attempt == 0 || (Utils::String::IntToString(attempt, number, sizeof number) &&
                          aside.AddChar('.') && aside.Add(number, -1)));
    if (!named) break;
    if (OS::FileSystem::FileExists(aside, false)) continue;
    if (!OS::FileSystem::MoveFile(path, aside.GetText(), false)) break;
    KLOG_WARNING("store save: the file the store left unread is kept", path, aside);
    // Cleared so that the next save does not move aside the file this store is about to write.
    ignoredData = IgnoredData::kNone;
    return true;
  }
  KLOG_WARNING("store save refused: the file the store left unread cannot be kept", path);
  return false;
}

// The limit itself still fits: 4294967295 is accepted, while 4294967296 would become 0 in the
// header's 32-bit field.
bool RecordStore::FitsFileOffset(uint64_t position) {
  return position <= Persistence::kLargestOffset;
}

bool RecordStore::SaveToFile() {
  if (!KeepIgnoredFile()) return false;
  Utils::String temporary;
  if (!temporary.Add(path, -1) || !temporary.Add(".temp", -1)) {
    KLOG_WARNING("store save: temporary name cannot be built");
    return false;
  }
  // The temporary file is always a new one of the store's own, readable by
  // its owner only: a stale one is removed first, and a link or anything
  // else placed at its name is never written through.
  if (!OS::FileSystem::DeleteFile(temporary, false, nullptr)) {
    KLOG_WARNING("store save: stale temporary file cannot be removed", temporary);
    return false;
  }
  OS::File file;
  if (!file.CreateNewPrivate(temporary, false)) {
    KLOG_WARNING("store save: temporary file cannot be created", temporary);
    return false;
  }
  // The new content must be complete on stable storage before it takes the
  // store file's name; until the rename the old file stays loadable.
  const bool written = WriteStore(file) && file.Flush();
  // Closed whether or not the write succeeded, so the file is no longer open when it is deleted or
  // renamed. A failed close counts as a failed save, since it can be the first report of a write
  // error.
  const bool closed = file.Close();
  if (!written || !closed) {
    KLOG_WARNING("store save: temporary file not completed", temporary);
    if (!OS::FileSystem::DeleteFile(temporary, false, nullptr)) {
      KLOG_WARNING("store save: incomplete temporary file remains", temporary);
    }
    return false;
  }
  // One atomic replacing rename: the store file is at every moment either
  // the old or the new one, never missing.
  if (!OS::FileSystem::MoveFile(temporary.GetText(), path, false)) {
    KLOG_WARNING("store save: temporary file cannot replace the store file", temporary, path);
    return false;
  }
  return true;
}

bool RecordStore::SaveToStorage() {
  return manager != nullptr ? SaveThroughManager() : SaveToFile();
}

}  // namespace Korvane::Collections::DB
