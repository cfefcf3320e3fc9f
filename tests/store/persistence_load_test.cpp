// Loading store files: every way a file is refused, the files accepted
// without records, and exhaustive damage of small files. Crafted files are
// built here with zlib directly, independently of the store's writer.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/store/persistence_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_heap.h"

namespace {

using namespace PersistenceTesting;
using Korvane::Log::kError;
using Korvane::Log::kWarning;
using Levels = std::vector<uint32_t>;

// Gives the loader files built by hand or saved by a store, many of them damaged, and checks its
// answer, its log levels, the records left behind and, for inflated lengths, the peak heap use.
// Build lays out a whole file from records; cases then change bytes or fields and renew a CRC
// where the damage has to get past it. The fixture writes each file to the sandbox, reopens its
// one store without loading, clears the log and loads, so a test can look at the store afterwards.
// The last tests follow a file through a full open and close.
Bytes ValueData(const Texts& texts) {
  Bytes bytes = {0, 0};
  AppendU32(bytes, static_cast<uint32_t>(texts.size()));
  for (const std::string& text : texts) {
    AppendU32(bytes, static_cast<uint32_t>(text.size()));
    bytes.insert(bytes.end(), text.begin(), text.end());
  }
  return bytes;
}

struct CraftedRecord {
  UInt128 key;
  Bytes data;  // the record data behind its length
};

// What a crafted file holds; the defaults give a valid registry file.
struct Crafted {
  std::vector<CraftedRecord> records;
  uint32_t fileFlags = 1;
  // Equal to the data version the store is opened with; other values make the file older or newer.
  uint32_t dataVersion = 3;
  // Signed and 64 bits wide, so that -1 cannot collide with a count the 32-bit header field can
  // hold.
  int64_t recordCount = -1;  // -1: the number of records
  uint32_t keySize = 16;
  Bytes extra;
  // When false, the header's CRC field for the extra data stays 0 although the data is there.
  bool extraCrc = true;
  Bytes keySectionPlain;  // used instead of the keys when not empty
};

Bytes Build(const Crafted& c) {
  // The header is reserved as zeros and filled in last, because the key section offset is known
  // only after the record section has been appended.
  Bytes file(40, 0);
  file.insert(file.end(), c.extra.begin(), c.extra.end());
  Bytes recordPlain;
  Bytes keyPlain;
  for (const CraftedRecord& r : c.records) {
    AppendU32(recordPlain, static_cast<uint32_t>(r.data.size()));
    recordPlain.insert(recordPlain.end(), r.data.begin(), r.data.end());
    keyPlain.resize(keyPlain.size() + 16);
    std::memcpy(keyPlain.data() + keyPlain.size() - 16, r.key.words, 16);
  }
  if (!c.keySectionPlain.empty()) keyPlain = c.keySectionPlain;
  uint32_t keyOffset = 0;
  // Without records there are no sections and the key offset stays 0, which is also how the store
  // writes an empty file.
  if (!c.records.empty()) {
    const Bytes records = Section(recordPlain, c.fileFlags);
    file.insert(file.end(), records.begin(), records.end());
    // The size before the key section is appended is that section's offset.
    keyOffset = static_cast<uint32_t>(file.size());
    const Bytes keys = Section(keyPlain, c.fileFlags);
    file.insert(file.end(), keys.begin(), keys.end());
  }
  std::memcpy(file.data(), "QMTB", 4);
  PutU32(file, 4, 2);
  PutU32(file, 8, c.dataVersion);
  PutU32(file, 12,
         c.recordCount < 0 ? static_cast<uint32_t>(c.records.size())
                           : static_cast<uint32_t>(c.recordCount));
  PutU32(file, 16, c.fileFlags);
  PutU32(file, 20, c.keySize);
  PutU32(file, 24, keyOffset);
  PutU32(file, 28, static_cast<uint32_t>(c.extra.size()));
  PutU32(file, 32, c.extra.empty() || !c.extraCrc ? 0 : Crc(c.extra.data(), c.extra.size()));
  // This has to come after the last header field is set, since the CRC covers them all.
  ResealHeader(file);
  return file;
}

// One text, two texts and an empty list, so a load meets each shape of value. The records must
// stay in step with kThreeRecords, order included.
Crafted ThreeRecords() {
  Crafted c;
  c.records = {{Key(1), ValueData({"c:\\a\\x.pdf"})},
               {Key(2), ValueData({"c:\\b\\y.txt", "c:\\b\\z.txt"})},
               {Key(3), ValueData({})}};
  return c;
}

const Records kThreeRecords = {
    {Key(1), {"c:\\a\\x.pdf"}}, {Key(2), {"c:\\b\\y.txt", "c:\\b\\z.txt"}}, {Key(3), {}}};

class LoadTest : public ::testing::Test {
 protected:
  // Writes `file` as the store file, opens a store without loading, and
  // loads it with the log captured from the load alone.
  bool LoadFile(const Bytes& file, StoreOptions options = {}) {
    // One store serves many loads in a test: releasing it drops the records of the previous case
    // before it is opened again.
    WriteBytes(sandbox.Native(), file);
    store.Release();
    options.path = Sandbox::kStorePath;
    // Without this flag Open would read the file itself, and the answer and messages of the load
    // could not be told apart from those of opening.
    options.flags |= Flags::NoLoadOnOpen;
    EXPECT_TRUE(OpenStore(store, options));
    log.Clear();
    return store.LoadFromFile();
  }

  Sandbox sandbox;
  TestSupport::LogCapture log;
  RecordStore store;
};

TEST_F(LoadTest, CraftedRegistryFileLoadsInFileOrder) {
  EXPECT_TRUE(LoadFile(Build(ThreeRecords())));
  EXPECT_EQ(RecordsOf(store), kThreeRecords);
  EXPECT_EQ(Peer::CheckInvariants(store), "");
  EXPECT_TRUE(log.Levels().empty());
}

TEST_F(LoadTest, MissingFileAndBareHeaderGiveAnEmptyStore) {
  RecordStore missing;
  EXPECT_TRUE(OpenStore(missing, {.path = Sandbox::kStorePath}));
  EXPECT_EQ(missing.Count(), 0u);
  missing.Release();
  // A Crafted without records builds the header alone.
  const Bytes header = Build({});
  ASSERT_EQ(header.size(), 40u);
  EXPECT_TRUE(LoadFile(header));
  EXPECT_EQ(store.Count(), 0u);
}

TEST_F(LoadTest, VersionOneHeaderIsVerifiedAndLoadsNothing) {
  Bytes v1(36, 0);
  std::memcpy(v1.data(), "QMTB", 4);
  PutU32(v1, 4, 1);
  PutU32(v1, 8, 3);
  PutU32(v1, 12, 5);  // records that version 2 readers never take from it
  // In this version the header is 36 bytes, and its CRC covers the first 32.
  PutU32(v1, 32, Crc(v1.data(), 32));
  EXPECT_TRUE(LoadFile(v1));
  EXPECT_EQ(store.Count(), 0u);
  EXPECT_TRUE(log.Levels().empty());
  // The count changes by one bit and the CRC is left alone, so the header no longer matches it.
  v1[12] ^= 1;
  EXPECT_FALSE(LoadFile(v1));
  EXPECT_EQ(log.Levels(), (Levels{kError, kWarning}));
}

struct VersionCase {
  const char* name;
  uint32_t fileVersion;
  uint32_t extraFlags;
  bool loadsRecords;
  // The log levels expected in order; an empty list demands that the load logs nothing.
  Levels levels;
};

TEST_F(LoadTest, DataVersionDecidesWhetherRecordsAreTaken) {
  const std::vector<VersionCase> cases = {
      {"same", 3, 0, true, {}},
      {"older", 2, 0, true, {}},
      {"older with SkipOlderData", 2, Flags::SkipOlderData, false, {kWarning}},
      {"newer", 4, 0, false, {kWarning}},
      {"newer with SkipOlderData", 4, Flags::SkipOlderData, false, {kWarning}},
  };
  for (const VersionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Crafted crafted = ThreeRecords();
    crafted.dataVersion = c.fileVersion;
    // The load succeeds in all five cases: leaving a file's records out because of its version is
    // not a failure.
    EXPECT_TRUE(LoadFile(Build(crafted), {.flags = kRegistryFlags | c.extraFlags}));
    EXPECT_EQ(store.Count(), c.loadsRecords ? 3u : 0u);
    EXPECT_EQ(log.Levels(), c.levels);
    if (!c.levels.empty()) {
      const auto records = log.Records();
      // The message names the file's version first and the store's second.
      EXPECT_EQ(records[0].Number(0), c.fileVersion);
      EXPECT_EQ(records[0].Number(1), 3u);
    }
  }
}

TEST_F(LoadTest, ExtraDataIsSkippedWithoutAnExtensionAndHandedToOne) {
  Crafted crafted = ThreeRecords();
  crafted.extra = {9, 8, 7, 6, 5};
  const Bytes file = Build(crafted);
  // With no extension the five bytes are stepped over, and the records behind them must still be
  // found.
  EXPECT_TRUE(LoadFile(file));
  EXPECT_EQ(RecordsOf(store), kThreeRecords);

  TestExtension extension;
  EXPECT_TRUE(LoadFile(file, {.extension = &extension}));
  EXPECT_EQ(extension.received, crafted.extra);
  EXPECT_EQ(extension.receivedVersion, 3u);
  EXPECT_EQ(RecordsOf(store), kThreeRecords);

  crafted.extraCrc = false;  // an extraCrc of 0 is not compared
  EXPECT_TRUE(LoadFile(Build(crafted), {.extension = &extension}));
  EXPECT_EQ(store.Count(), 3u);
}

struct RefusalCase {
  const char* name;
  // A function instead of bytes, so that each file is built when its case runs.
  std::function<Bytes()> file;
  Levels levels;
  bool withExtension = false;
  // Adjusts the extension before the load. It also runs when the case passes no extension, where
  // it has no effect.
  std::function<void(TestExtension&)> setUp = [](TestExtension&) {};
  uint32_t maxRecords = 1000;
};

// Sets the first record section's data to `plain` with a valid CRC.
Bytes WithRecordPlain(const Bytes& plain, uint32_t recordCount, const Bytes& keys) {
  Crafted c;
  // The record is there so that Build produces a complete header. The sections are cut off again
  // below, and the offset and count are overwritten.
  c.records = {{Key(1), {}}};
  Bytes file = Build(c);
  file.resize(40);
  const Bytes records = Section(plain, 1);
  file.insert(file.end(), records.begin(), records.end());
  PutU32(file, 24, static_cast<uint32_t>(file.size()));
  const Bytes keySection = Section(keys, 1);
  file.insert(file.end(), keySection.begin(), keySection.end());
  // The count is set independently of what the plain data holds, so a case can promise more
  // records than there are.
  PutU32(file, 12, recordCount);
  ResealHeader(file);
  return file;
}

// The ids are taken as given, repeats included; the case with the same key twice depends on that.
Bytes KeysOf(std::initializer_list<uint64_t> ids) {
  Bytes keys;
  for (uint64_t id : ids) {
    const UInt128 key = Key(id);
    keys.resize(keys.size() + 16);
    std::memcpy(keys.data() + keys.size() - 16, key.words, 16);
  }
  return keys;
}

Bytes Record(const Bytes& data) {
  Bytes bytes;
  AppendU32(bytes, static_cast<uint32_t>(data.size()));
  bytes.insert(bytes.end(), data.begin(), data.end());
  return bytes;
}

std::vector<RefusalCase> RefusalCases() {
  const auto valid = [] { return Build(ThreeRecords()); };
  // Writes one 32-bit header field. With reseal the header CRC is renewed and the loader gets as
  // far as the field's own check; without it the CRC is what fails. The inner lambda copies what
  // it needs because it runs after this function has returned.
  const auto changed = [valid](size_t at, uint32_t value, bool reseal) {
    return [=] {
      Bytes file = valid();
      PutU32(file, at, value);
      if (reseal) ResealHeader(file);
      return file;
    };
  };
  // The valid file has no extra data, so its first section starts at 40: CRC at 0, compressed
  // length at 4, plain length at 8, payload from 12. The section CRC is left as it was.
  const auto sectionLength = [valid](size_t fieldInSection, uint32_t value) {
    return [=] {
      Bytes file = valid();
      PutU32(file, 40 + fieldInSection, value);
      return file;
    };
  };
  return {
      {"shorter than a header", [] { return Bytes{'Q', 'M', 'T', 'B', 2, 0}; }, {kError, kWarning}},
      {"zero magic of an interrupted save", changed(0, 0, true), {kError, kWarning}},
      {"header CRC mismatch", changed(12, 2, false), {kError, kWarning}},
      {"version 2 header cut before its CRC",
       [valid] {
         Bytes file = valid();
         // The CRC occupies bytes 36 to 39, so this cut leaves half of it.
         file.resize(38);
         return file;
       },
       {kError, kWarning}},
      {"unknown format version", changed(4, 3, true), {kWarning}},
      {"encoded sections without an extension", changed(16, 0x5, true), {kWarning}},
      {"extra data CRC mismatch",
       [] {
         Crafted c = ThreeRecords();
         c.extra = {1, 2, 3};
         Bytes file = Build(c);
         // Byte 41 is the second byte of the extra data. The header's own CRC still holds, so the
         // check of the extra data is the one that fails.
         file[41] ^= 0x10;
         return file;
       },
       {kWarning},
       true},
      {"extension refuses the extra data",
       [] {
         Crafted c = ThreeRecords();
         c.extra = {1, 2, 3};
         return Build(c);
       },
       {kWarning},
       true,
       [](TestExtension& e) { e.acceptExtra = false; }},
      {"more records than maxRecords",
       valid,
       {kWarning, kWarning},
       false,
       [](TestExtension&) {},
       2},
      {"section CRC mismatch",
       [valid] {
         Bytes file = valid();
         // The first payload byte, right behind the 12-byte section header.
         file[40 + 12] ^= 0x01;
         return file;
       },
       {kWarning, kWarning}},
      {"compressed length above the limit", sectionLength(4, 0x1900001), {kWarning, kWarning}},
      {"plain length above the limit", sectionLength(8, 0x1900001), {kWarning, kWarning}},
      {"first section beyond the end: too short for its records",
       [] {
         Crafted c = ThreeRecords();
         c.extra.assign(4000, 0);
         Bytes file = Build(c);
         // The header promises 4000 bytes of extra data, which puts the first section at 4040,
         // while the file ends at 140.
         file.resize(40 + 100);
         return file;
       },
       {kWarning}},
      {"plain length differs from the inflated data", sectionLength(8, 7), {kWarning, kWarning}},
      {"records run into the key section",
       [] {
         // One record is present but the count says two, so the reader has to look for the second
         // where the key section begins.
         return WithRecordPlain(Record(ValueData({"a"})), 2, KeysOf({1, 2}));
       },
       {kWarning, kWarning}},
      {"key size not 16",
       [] {
         Crafted c = ThreeRecords();
         c.keySize = 20;
         return Build(c);
       },
       {kWarning, kWarning}},
      {"key section shorter than the records",
       [] {
         Crafted c = ThreeRecords();
         c.keySectionPlain = KeysOf({1, 2});
         return Build(c);
       },
       {kWarning}},
      {"key section ends inside a key",
       [] {
         Crafted c = ThreeRecords();
         c.keySectionPlain = KeysOf({1, 2, 3});
         // Forty bytes are two whole keys and half of the third.
         c.keySectionPlain.resize(40);
         return Build(c);
       },
       {kWarning, kWarning}},
      {"record length missing",
       [] {
         Bytes plain = Record(ValueData({"a"}));
         // Two bytes stand where the second record's four-byte length should be.
         plain.insert(plain.end(), {1, 0});
         return WithRecordPlain(plain, 2, KeysOf({1, 2}));
       },
       {kWarning, kWarning}},
      {"record longer than its section",
       [] {
         Bytes plain = Record(ValueData({"a"}));
         // The record claims 4000 bytes, while the section holds 2 + 4 + 4 + 1 = 11 behind the
         // length.
         PutU32(plain, 0, 4000);
         return WithRecordPlain(plain, 1, KeysOf({1}));
       },
       {kWarning, kWarning}},
      {"value list format not 0",
       [] {
         Bytes data = ValueData({"a"});
         data[0] = 1;
         return WithRecordPlain(Record(data), 1, KeysOf({1}));
       },
       {kWarning, kWarning, kWarning}},
      {"string count unreadable",
       [] {
         // The two format bytes are followed by a single byte of the four-byte count.
         return WithRecordPlain(Record(Bytes{0, 0, 1}), 1, KeysOf({1}));
       },
       {kError, kWarning, kWarning}},
      {"string count beyond the bytes left",
       [] {
         Bytes data = {0, 0};
         // Just four bytes follow this count. Multiplied by 4 it is 2^32, which becomes 0 in 32
         // bits, so a size computed that way would seem to fit.
         AppendU32(data, 0x40000000);
         AppendU32(data, 0);
         return WithRecordPlain(Record(data), 1, KeysOf({1}));
       },
       {kError, kWarning, kWarning}},
      {"string length beyond the bytes left",
       [] {
         Bytes data = {0, 0};
         AppendU32(data, 1);
         // Two bytes are left for a string that claims almost 2 GiB.
         AppendU32(data, 0x7FFFFFF0);
         data.insert(data.end(), {'a', 'b'});
         return WithRecordPlain(Record(data), 1, KeysOf({1}));
       },
       {kError, kWarning, kWarning}},
      {"same key twice",
       [] {
         Bytes plain = Record(ValueData({"a"}));
         const Bytes second = Record(ValueData({"b"}));
         plain.insert(plain.end(), second.begin(), second.end());
         return WithRecordPlain(plain, 2, KeysOf({5, 5}));
       },
       {kWarning, kWarning}},
  };
}

TEST_F(LoadTest, EveryRefusedFileFailsWithItsLogLevels) {
  for (const RefusalCase& c : RefusalCases()) {
    SCOPED_TRACE(c.name);
    TestExtension extension;
    c.setUp(extension);
    // The initial capacity is held to maxRecords, which is 2 in the case with too many records.
    EXPECT_FALSE(LoadFile(c.file(), {.initialCapacity = std::min(10u, c.maxRecords),
                                     .maxRecords = c.maxRecords,
                                     .extension = c.withExtension ? &extension : nullptr}));
    EXPECT_EQ(log.Levels(), c.levels);
    // A refusal may leave some records loaded, but the store must be consistent whatever the
    // reason was.
    EXPECT_EQ(Peer::CheckInvariants(store), "");
  }
}

TEST_F(LoadTest, RecordsBeforeTheFailureStayAndTheIndexAgrees) {
  Bytes plain = Record(ValueData({"kept"}));
  const Bytes second = Record(ValueData({"twice"}));
  plain.insert(plain.end(), second.begin(), second.end());
  EXPECT_FALSE(LoadFile(WithRecordPlain(plain, 2, KeysOf({5, 5}))));
  // The first record with key 5 is kept, and the second one stops the load without replacing its
  // text.
  EXPECT_EQ(RecordsOf(store), (Records{{Key(5), {"kept"}}}));
  EXPECT_EQ(Peer::CheckInvariants(store), "");
  // A new key has to go through the index, so this shows that the store remains usable after the
  // failed load.
  EXPECT_TRUE(store.Set(Key(6), ListOf({"after"}), true));
  EXPECT_EQ(Peer::CheckInvariants(store), "");
}

TEST_F(LoadTest, OpenFailsOnARefusedFileUnlessItMayClearTheStore) {
  WriteBytes(sandbox.Native(), Build(ThreeRecords()));
  RecordStore strict;
  // Three records do not fit a store of two. Without ClearOnLoadFailure the failed load makes Open
  // fail and leaves the store closed.
  EXPECT_FALSE(
      OpenStore(strict, {.path = Sandbox::kStorePath, .initialCapacity = 2, .maxRecords = 2}));
  EXPECT_FALSE(strict.IsOpen());
  RecordStore lenient;
  ASSERT_TRUE(OpenStore(lenient, {.path = Sandbox::kStorePath,
                                  .flags = kRegistryFlags | Flags::ClearOnLoadFailure,
                                  .initialCapacity = 2,
                                  .maxRecords = 2}));
  EXPECT_EQ(lenient.Count(), 0u);
  // Load on demand follows the same policy.
  EXPECT_TRUE(lenient.Load());
  EXPECT_EQ(lenient.Count(), 0u);
  EXPECT_EQ(ReadBytes(sandbox.Native()), Build(ThreeRecords()));  // no failure changes the file
}

TEST_F(LoadTest, BytesAfterTheLastSectionAreNotLookedAt) {
  Bytes file = Build(ThreeRecords());
  file.insert(file.end(), 300, 0xEE);
  EXPECT_TRUE(LoadFile(file));
  EXPECT_EQ(RecordsOf(store), kThreeRecords);
}

// Files of a small registry in each section layout.
std::vector<std::pair<const char*, StoreOptions>> DamageLayouts(TestExtension& extension) {
  // The encoded layout keeps a pointer to the caller's extension, which must outlive the returned
  // options.
  return {
      {"compressed", {}},
      {"raw", {.flags = kRegistryFlags | Flags::NoCompression}},
      {"encoded", {.flags = kRegistryFlags | Flags::RequireExtension, .extension = &extension}}};
}

// The three records as a store opened with `options` writes them; empty
// when the store cannot.
Bytes SavedThreeRecords(const StoreOptions& options) {
  // The store is written straight to memory, without a path. Failures give empty bytes, and the
  // callers check for that before they use the file.
  MemoryStream saved;
  RecordStore source;
  if (!OpenStore(source, options)) return {};
  for (const auto& [key, texts] : kThreeRecords) {
    if (!source.Set(key, ListOf(texts), true)) return {};
  }
  if (!Peer::WriteStore(source, saved)) return {};
  return saved.bytes;
}

TEST_F(LoadTest, EverySingleByteDamageAndEveryTruncationFailsCleanly) {
  TestExtension extension;
  extension.extra = {4, 4};
  for (const auto& [name, options] : DamageLayouts(extension)) {
    SCOPED_TRACE(name);
    const Bytes file = SavedThreeRecords(options);
    ASSERT_FALSE(file.empty());
    // The undamaged file has to load first; otherwise the refusals below would prove nothing.
    ASSERT_TRUE(LoadFile(file, options));
    ASSERT_EQ(RecordsOf(store), kThreeRecords);
    // Every byte is covered by the header CRC, the extra data's CRC or a
    // section CRC, so no damaged file loads; each fails and stays consistent.
    for (size_t at = 0; at < file.size(); ++at) {
      // The lowest bit, the highest bit and all bits. XOR with a nonzero value always changes the
      // byte, so no round tests an intact file.
      for (const uint8_t flip : {0x01, 0x80, 0xFF}) {
        Bytes damaged = file;
        damaged[at] ^= flip;
        const bool loaded = LoadFile(damaged, options);
        EXPECT_FALSE(loaded) << "byte " << at << " flip " << int(flip);
        EXPECT_EQ(Peer::CheckInvariants(store), "") << "byte " << at;
      }
    }
    // The lengths run from an empty file to one byte short; the full length is left out because
    // that file loads.
    for (size_t length = 0; length < file.size(); ++length) {
      EXPECT_FALSE(LoadFile(Bytes(file.begin(), file.begin() + static_cast<long>(length)), options))
          << "length " << length;
      EXPECT_EQ(Peer::CheckInvariants(store), "") << "length " << length;
    }
  }
}

}  // namespace

namespace {

using PersistenceTesting::Bytes;

// Every u32 length or count a file declares: the header's record count, key
// section offset and extra length, and the length fields of the first record
// section and of the key section.
std::vector<size_t> DeclaredFields(const Bytes& file, uint32_t fileFlags) {
  std::vector<size_t> fields = {12, 24, 28};
  // The plain length is always declared, the encoded and compressed lengths depend on the flags: a
  // compressed file has two per section, a raw one has one. A compressed file thus yields 3 + 2 *
  // 2 = 7 fields.
  const size_t lengths = ((fileFlags & 0x4) != 0 ? 1 : 0) + ((fileFlags & 0x8) == 0 ? 1 : 0) + 1;
  // The record section starts behind the extra data, the key section at the header's offset. Both
  // begin with a 4-byte CRC, hence the 4 added below.
  for (const size_t section : {size_t{40} + U32(file, 28), size_t{U32(file, 24)}}) {
    for (size_t i = 0; i < lengths; ++i) fields.push_back(section + 4 + 4 * i);
  }
  return fields;
}

// Recomputes the CRC of the section at `offset` when its payload lies inside
// the file, so that a changed length passes the CRC and reaches the steps
// behind it.
void ResealSection(Bytes& file, size_t offset, uint32_t fileFlags) {
  const size_t encoded = (fileFlags & 0x4) != 0 ? 1 : 0;
  const size_t compressed = (fileFlags & 0x8) == 0 ? 1 : 0;
  const size_t lengths = offset + 4;
  const uint32_t encodedLength = encoded != 0 ? U32(file, lengths) : 0;
  const uint32_t compressedLength = compressed != 0 ? U32(file, lengths + 4 * encoded) : 0;
  const uint32_t plainLength = U32(file, lengths + 4 * (encoded + compressed));
  // The payload has the length of the outermost layer: encoded if there is one, else compressed,
  // else plain.
  const uint64_t payload = encodedLength != 0 ? encodedLength
                           : compressed != 0  ? compressedLength
                                              : plainLength;
  // The sum is 64 bits wide, so a declared length of 0xFFFFFFFF does not wrap around to a small
  // end.
  const uint64_t end = lengths + 4 * (encoded + compressed + 1) + payload;
  // A payload that would run past the file has no bytes to compute a CRC from, so the section
  // keeps its old one.
  if (end > file.size()) return;
  // The CRC covers the lengths and the payload. For a compressed section at 40 with 100 bytes of
  // payload, that is byte 44 up to 152, or 108 bytes.
  PutU32(file, offset, Crc(file.data() + lengths, end - lengths));
}

}  // namespace

TEST_F(LoadTest, AmplifyingFilesAreRefusedWithinTheLoadBound) {
  // The 10 bytes subtracted from a section's 25 MiB are the record length, the two format bytes
  // and the string count. An empty string costs 4 bytes, which gives 6,553,597 of them; with 256
  // strings each has 102,395 bytes behind its length. The third case is small and goes one string
  // beyond the list's limit.
  struct Case {
    const char* name;
    uint32_t records;
    uint32_t strings;
    uint32_t length;
  };
  // Each record fills one section's 25 MiB of plain data, which zlib packs
  // into about 25 KB.
  const std::vector<Case> cases = {
      {"millions of empty strings", 4, (0x1900000 - 10) / 4, 0},
      {"the most strings a list holds, each long", 4, 256, (0x1900000 - 10) / 256 - 4},
      {"one string more than a list holds", 2, 257, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file =
        FileOfSections(c.records, [&c](uint32_t) { return ListOfRepeats(c.strings, c.length); });
    // The meter starts after the file has been built, right before the load.
    TestSupport::Heap::PeakMeter meter;
    EXPECT_FALSE(LoadFile(file));
    EXPECT_LE(meter.Peak(), LoadBound(file.size())) << file.size() << " bytes";
    EXPECT_EQ(Peer::CheckInvariants(store), "");
  }
}

TEST_F(LoadTest, LoadedPathsShareTheirMemoryAndStayWholeThroughRewrites) {
  constexpr uint32_t kRecords = 1000;
  constexpr uint32_t kPaths = 4;
  const auto pathOf = [](uint32_t record, uint32_t p) {
    return "c:\\users\\someone\\documents\\folder" + std::to_string(record) + "\\invoice_" +
           std::to_string(p) + "q7k.pdf";
  };
  const Bytes file = FileOfSections(kRecords, [&](uint32_t i) {
    Texts paths;
    for (uint32_t p = 0; p < kPaths; ++p) paths.push_back(pathOf(i, p));
    return ValueData(paths);
  });
  long allocations = 0;
  {
    // The inner block ends the counting with the load, so the checks and rewrites that follow are
    // not included.
    TestSupport::Heap::AllocationCounter counter;
    ASSERT_TRUE(LoadFile(file));
    allocations = counter.Count();
  }
  ASSERT_EQ(store.Count(), kRecords);
  // Not one allocation per path: the paths' bytes come in one block.
  EXPECT_LT(allocations, static_cast<long>(kRecords * kPaths));

  // A record rewritten shorter, longer, or after the store was cleared
  // keeps its own text and leaves the others' intact.
  ASSERT_TRUE(store.Set(Key(1), ListOf({"c:\\a.pdf"}), true));
  ASSERT_TRUE(
      store.Set(Key(2), ListOf({pathOf(2, 0) + " and a much longer tail than before"}), true));
  StringList value;
  // Key 3 was not rewritten. Its four paths must be unchanged although its neighbours' texts
  // became shorter and longer.
  ASSERT_TRUE(store.Get(Key(3), value));
  EXPECT_EQ(TextsOf(value), (Texts{pathOf(3, 0), pathOf(3, 1), pathOf(3, 2), pathOf(3, 3)}));
  ASSERT_TRUE(store.Get(Key(2), value));
  EXPECT_EQ(TextsOf(value)[0], pathOf(2, 0) + " and a much longer tail than before");
  ASSERT_TRUE(store.Clear());
  // The file holds paths numbered 0 to 3 only, so a path numbered 9 cannot be mistaken for text
  // left over from before the Clear.
  for (uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(store.Set(Key(i), ListOf({pathOf(i, 9)}), true));
  ASSERT_TRUE(store.Get(Key(7), value));
  EXPECT_EQ(TextsOf(value), (Texts{pathOf(7, 9)}));
  EXPECT_EQ(Peer::CheckInvariants(store), "");
  store.Release();
}

TEST_F(LoadTest, ARegistryWithinTheBoundLoadsWhole) {
  // 1000 folders of four long paths each: what a large registry holds.
  const Bytes file = FileOfSections(1000, [](uint32_t i) {
    Texts paths;
    for (int d = 0; d < 4; ++d) {
      paths.push_back("c:\\users\\someone\\documents\\projects\\folder" + std::to_string(i) +
                      "\\invoice_" + std::to_string(d) + "q7k.pdf");
    }
    return ValueData(paths);
  });
  TestSupport::Heap::PeakMeter meter;
  ASSERT_TRUE(LoadFile(file));
  // The bound that refused files have to respect must also leave room for a legitimate file to
  // load whole.
  EXPECT_LE(meter.Peak(), LoadBound(file.size()));
  EXPECT_EQ(store.Count(), 1000u);
  // The keys arrive in no order; the index is sorted all the same.
  EXPECT_EQ(Peer::CheckInvariants(store), "");
  StringList value;
  ASSERT_TRUE(store.Get(Key(517), value));
  EXPECT_EQ(TextsOf(value)[0],
            "c:\\users\\someone\\documents\\projects\\folder517\\invoice_0q7k.pdf");
}

TEST_F(LoadTest, DeclaredLengthsAreCheckedBeforeAnythingIsAllocatedForThem) {
  TestExtension extension;
  for (const auto& [name, options] : DamageLayouts(extension)) {
    SCOPED_TRACE(name);
    const Bytes file = SavedThreeRecords(options);
    ASSERT_FALSE(file.empty());
    const uint32_t fileFlags = U32(file, 16);
    for (const size_t at : DeclaredFields(file, fileFlags)) {
      // The values are the section length limit itself, a number just below 16 MiB, the largest
      // 32-bit value and two modest ones, so both extreme and plausible lengths are tried.
      for (const uint32_t value : {0x1900000u, 0xFFFFFFu, 0xFFFFFFFFu, 1000u, 60000u}) {
        for (const bool reseal : {false, true}) {
          Bytes damaged = file;
          PutU32(damaged, at, value);
          // Header fields always get a renewed CRC, because the load would otherwise end at the
          // header. For them the two reseal rounds are the same.
          if (at < 40) {
            ResealHeader(damaged);
          } else if (reseal) {
            // A field that lies before the key section offset belongs to the first record section.
            // Both offsets come from the undamaged file, since the changed field may be one of
            // them.
            const size_t section = at < U32(file, 24) ? 40 + U32(file, 28) : U32(file, 24);
            ResealSection(damaged, section, fileFlags);
          }
          TestSupport::Heap::PeakMeter meter;
          const bool loaded = LoadFile(damaged, options);
          // A file of a few hundred bytes can never make a load take more
          // than a few hundred kilobytes.
          EXPECT_LE(meter.Peak(), LoadBound(damaged.size())) << "field " << at << " = " << value;
          // A fixed ceiling of 1 MiB, in addition to the bound computed from the file's size.
          EXPECT_LE(meter.Peak(), 1u << 20) << "field " << at << " = " << value;
          // A changed field does not have to be refused here, but a load that succeeds may not
          // produce more than the original three records.
          if (loaded) {
            EXPECT_LE(store.Count(), 3u);
          }
          EXPECT_EQ(Peer::CheckInvariants(store), "");
        }
      }
    }
  }
}

struct IgnoredCase {
  const char* name;
  Bytes file;
  uint32_t extraFlags;
  // The name under which the unread file is expected to be kept once the store saves.
  const char* keptAs;
};

std::vector<IgnoredCase> IgnoredCases() {
  Bytes versionOne(36, 0);
  std::memcpy(versionOne.data(), "QMTB", 4);
  PutU32(versionOne, 4, 1);
  PutU32(versionOne, 8, 3);
  PutU32(versionOne, 12, 5);
  PutU32(versionOne, 32, Crc(versionOne.data(), 32));
  Crafted newer = ThreeRecords();
  newer.dataVersion = 4;
  Crafted older = ThreeRecords();
  older.dataVersion = 2;
  Bytes damaged = Build(ThreeRecords());
  // The last byte belongs to the key section, so the header still holds and the load fails later,
  // at that section.
  damaged.back() ^= 1;
  return {
      {"newer data version", Build(newer), 0, "decoy.db.newer-data"},
      {"version 1", versionOne, 0, "decoy.db.version-1"},
      {"older data version with SkipOlderData", Build(older), Flags::SkipOlderData,
       "decoy.db.older-data"},
      {"refused, with ClearOnLoadFailure", damaged, Flags::ClearOnLoadFailure, "decoy.db.refused"},
  };
}

TEST_F(LoadTest, AFileTheStoreLeavesUnreadKeepsItsBytesThroughOpenAndClose) {
  for (const IgnoredCase& c : IgnoredCases()) {
    SCOPED_TRACE(c.name);
    const StoreOptions options = {.path = Sandbox::kStorePath,
                                  .flags = kRegistryFlags | c.extraFlags};
    // Two rounds with the same file: the second finds the name taken by the first round's copy and
    // has to move on to the one ending in ".1".
    for (const std::string& kept : {std::string(c.keptAs), std::string(c.keptAs) + ".1"}) {
      WriteBytes(sandbox.Native(), c.file);
      RecordStore opened;
      ASSERT_TRUE(OpenStore(opened, options));
      EXPECT_EQ(opened.Count(), 0u);
      // The new record gives Close something to save, and that save is what would otherwise
      // replace the unread file.
      ASSERT_TRUE(opened.Set(Key(9), ListOf({"c:\\new\\decoy.txt"}), true));
      // Messages from opening are dropped, so the warning checked below comes from the save.
      log.Clear();
      opened.Close();
      // The file is kept whole under a name that says why, the save says
      // where, and the store's own records take the store file's name.
      EXPECT_EQ(ReadBytes(sandbox.Native(kept)), c.file) << kept;
      EXPECT_TRUE(log.HasLevel(kWarning));
      RecordStore reopened;
      ASSERT_TRUE(OpenStore(reopened, {.path = Sandbox::kStorePath}));
      EXPECT_EQ(RecordsOf(reopened), (Records{{Key(9), {"c:\\new\\decoy.txt"}}}));
      reopened.Release();
    }
    // A second ignored file took a numbered name; the first copy is intact.
    EXPECT_EQ(ReadBytes(sandbox.Native(c.keptAs)), c.file);
    // Both copies are removed so that the next case starts with its names free.
    std::filesystem::remove(sandbox.Native(c.keptAs));
    std::filesystem::remove(sandbox.Native(std::string(c.keptAs) + ".1"));
  }
}

TEST_F(LoadTest, AStoreThatReadItsFileSavesOverItAsBefore) {
  WriteBytes(sandbox.Native(), Build(ThreeRecords()));
  RecordStore opened;
  ASSERT_TRUE(OpenStore(opened, {.path = Sandbox::kStorePath}));
  EXPECT_EQ(opened.Count(), 3u);
  opened.Close();
  // One directory entry means that the store file alone is there: a file that was read is replaced
  // without a kept copy, and no temporary file remains.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sandbox.Native("")),
                          std::filesystem::directory_iterator()),
            1);
}
