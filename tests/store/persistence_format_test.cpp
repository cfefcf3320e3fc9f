// The bytes a save writes: header, sections, record data, and round trips
// through save and load for every option that changes the file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/store/persistence_support.h"
#include "tests/support/log_capture.h"

namespace {

using namespace PersistenceTesting;
using Korvane::Log::kError;
using Korvane::Log::kWarning;

// Fills a store, has it written, and compares the resulting bytes with values worked out by hand.
// Bytes come either from WriteStore into a memory stream or from Save and Close into the sandbox's
// store file; the helpers then pick header fields by offset, cut out a section and inflate its
// payload. The record sections start behind the 40-byte header and any extra data, and the header
// field at 24 leads to the key section. Later tests load the saved file into a second store. The
// log is cleared right before a call whose messages are checked.
constexpr uint32_t kSectionTarget = 0x500000;

// Both words are copied as they lie in memory, word 0 first, which is the order a key has in the
// key section.
Bytes KeyBytes(const UInt128& key) {
  Bytes bytes(16);
  std::memcpy(bytes.data(), key.words, 16);
  return bytes;
}

// A string is stored as a 32-bit length and then its bytes, with no terminator: "x" takes 4 + 1 =
// 5 bytes. Zero bytes inside a text would therefore survive.
Bytes SerializedString(const std::string& text) {
  Bytes bytes;
  AppendU32(bytes, static_cast<uint32_t>(text.size()));
  bytes.insert(bytes.end(), text.begin(), text.end());
  return bytes;
}

class FormatTest : public ::testing::Test {
 protected:
  // Saves `store` to a memory stream and answers the bytes.
  Bytes Written(RecordStore& store) {
    // The check does not abort, because gtest's fatal assertions cannot be used in a function that
    // returns a value. After a failed write the caller still gets whatever bytes had arrived.
    MemoryStream stream;
    EXPECT_TRUE(Peer::WriteStore(store, stream));
    return stream.bytes;
  }

  TestSupport::LogCapture log;
  Sandbox sandbox;
};

// A stream that reports every position `bias` bytes further on than it is,
// as if a save had already written that much: a save far beyond 4 GiB
// without writing it.
class FarStream : public MemoryStream {
 public:
  // Just the reported position is shifted. Write and SetPosition keep using real offsets, so the
  // bytes still land at the front of the vector and can be inspected there.
  explicit FarStream(uint64_t farther) : bias(farther) {}
  uint64_t GetPosition() override { return position + bias; }

 private:
  uint64_t bias;
};

TEST_F(FormatTest, ASaveThatWouldNeedAnOffsetBeyond32BitsFails) {
  EXPECT_TRUE(Peer::FitsFileOffset(0xFFFFFFFFull));
  EXPECT_FALSE(Peer::FitsFileOffset(0x100000000ull));
  RecordStore store;
  ASSERT_TRUE(OpenStore(store, {}));
  ASSERT_TRUE(store.Set(Key(1), ListOf({"c:\\a\\x.pdf"}), true));
  // A first save through an ordinary stream shows where the key section falls. The biases below
  // are computed from that offset, so the test relies on a second save of the unchanged store
  // having the same layout.
  const Bytes near = Written(store);
  // The key section starts right behind the record section.
  const uint64_t keySection = U32(near, 24);
  struct Case {
    uint64_t bias;
    bool saved;
  };
  // The biases put the key section exactly at the last offset that fits, then one byte further.
  // With a key section at 100 the first bias is 0xFFFFFF9B, and 0xFFFFFF9B + 100 = 0xFFFFFFFF. The
  // third case matters because 5 << 32 has zero low bits: cut to 32 bits, the offset would look
  // small and valid.
  for (const Case& c : {Case{0xFFFFFFFFull - keySection, true},
                        Case{0x100000000ull - keySection, false}, Case{5ull << 32, false}}) {
    SCOPED_TRACE(c.bias);
    FarStream far(c.bias);
    log.Clear();
    EXPECT_EQ(Peer::WriteStore(store, far), c.saved);
    if (c.saved) {
      // The header stores the position the stream reported, not the real index in the vector.
      EXPECT_EQ(U32(far.bytes, 24), 0xFFFFFFFFu);
    } else {
      // Nothing passes as a store file: the header was never completed.
      EXPECT_EQ(U32(far.bytes, 0), 0u);
      ASSERT_FALSE(log.Records().empty());
      // The last message carries the full 64-bit offset that did not fit as its first number.
      EXPECT_EQ(log.Records().back().Number(0), c.bias + keySection);
    }
  }
}

TEST_F(FormatTest, EmptyStoreIsExactlyTheFortyByteHeader) {
  RecordStore store;
  ASSERT_TRUE(OpenStore(store, {.path = Sandbox::kStorePath}));
  ASSERT_TRUE(store.Save());
  const Bytes file = ReadBytes(sandbox.Native());
  ASSERT_EQ(file.size(), 40u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "QMTB");
  // Field i lies at byte 4 + 4 * i, so the 16 at index 4 is the key size at byte 20. The key
  // section offset at index 5 is 0 because a store without records writes no sections.
  const std::vector<uint32_t> fields = {2, 3, 0, 1, 16, 0, 0, 0};
  for (size_t i = 0; i < fields.size(); ++i) EXPECT_EQ(U32(file, 4 + 4 * i), fields[i]) << i;
  // The header CRC covers the first 36 bytes and fills the last four, so it never covers itself.
  EXPECT_EQ(U32(file, 36), Crc(file.data(), 36));
  EXPECT_FALSE(std::filesystem::exists(sandbox.Native("decoy.db.temp")));
}

TEST_F(FormatTest, RegistryWithOneRecordHasOneRecordSectionAndTheKeySectionBehindIt) {
  RecordStore store;
  ASSERT_TRUE(OpenStore(store, {.path = Sandbox::kStorePath}));
  const std::string decoy = "c:\\users\\ann\\documents\\~$budget 2024 key.docx";
  ASSERT_TRUE(store.Set(Key(1), ListOf({decoy}), true));
  ASSERT_TRUE(store.Save());
  const Bytes file = ReadBytes(sandbox.Native());

  EXPECT_EQ(U32(file, 8), 3u);    // dataVersion
  EXPECT_EQ(U32(file, 12), 1u);   // recordCount
  EXPECT_EQ(U32(file, 16), 1u);   // fileFlags: FixedKeys alone
  EXPECT_EQ(U32(file, 20), 16u);  // keySize
  EXPECT_EQ(U32(file, 28), 0u);   // extraLength
  EXPECT_EQ(U32(file, 32), 0u);   // extraCrc
  EXPECT_EQ(U32(file, 36), Crc(file.data(), 36));

  const SectionView records = ReadSectionAt(file, 40, 1);
  EXPECT_EQ(records.headerSize, 12u);
  EXPECT_TRUE(records.crcMatches);
  Bytes expected;
  // A value is two zero bytes, a 32-bit string count and the strings. The path has 45 characters,
  // so the value takes 2 + 4 + 4 + 45 = 55 bytes, and with the record length in front the
  // section's plain data is 59 bytes.
  const Bytes value = [&] {
    Bytes v = {0, 0};
    AppendU32(v, 1);
    const Bytes s = SerializedString(decoy);
    v.insert(v.end(), s.begin(), s.end());
    return v;
  }();
  AppendU32(expected, static_cast<uint32_t>(value.size()));
  expected.insert(expected.end(), value.begin(), value.end());
  EXPECT_EQ(records.plainLength, expected.size());
  EXPECT_EQ(Inflate(records.payload, records.plainLength), expected);

  // The key section offset must equal the end of the last record section, with no gap between
  // them.
  EXPECT_EQ(U32(file, 24), records.end);  // keySectionOffset
  const SectionView keys = ReadSectionAt(file, records.end, 1);
  EXPECT_EQ(keys.headerSize, 12u);
  EXPECT_TRUE(keys.crcMatches);
  EXPECT_EQ(Inflate(keys.payload, keys.plainLength), KeyBytes(Key(1)));
  EXPECT_EQ(keys.end, file.size());
}

TEST_F(FormatTest, EmptyValueListIsSixBytesBehindItsLength) {
  RecordStore store;
  // Without compression the payload is the plain data itself and can be compared directly, with no
  // inflating.
  ASSERT_TRUE(OpenStore(store, {.flags = kRegistryFlags | Flags::NoCompression}));
  ASSERT_TRUE(store.Set(Key(4), ListOf({}), true));
  const Bytes file = Written(store);
  const SectionView records = ReadSectionAt(file, 40, U32(file, 16));
  // The length 6 counts the two format bytes and the 4-byte string count but not itself, which
  // makes ten bytes in all.
  EXPECT_EQ(records.payload, (Bytes{6, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// A section header is a 4-byte CRC plus 4 bytes for each length present. The plain length is
// always there, the compressed length unless file flag 0x8 is set, and the encoded length when 0x4
// is set. Encoded and compressed data thus needs 4 + 3 * 4 = 16 bytes, and raw data 4 + 4 = 8.
struct HeaderCase {
  const char* name;
  uint32_t flags;
  bool withExtension;
  uint32_t fileFlags;
  size_t sectionHeaderSize;
};

TEST_F(FormatTest, SectionHeaderCarriesTheLengthsTheFlagsAskFor) {
  // The last case shows that passing an extension does not encode anything by itself; the store
  // must also ask for it with RequireExtension.
  const std::vector<HeaderCase> cases = {
      {"compressed", kRegistryFlags, false, 0x1, 12},
      {"raw", kRegistryFlags | Flags::NoCompression, false, 0x9, 8},
      {"encoded and compressed", kRegistryFlags | Flags::RequireExtension, true, 0x5, 16},
      {"encoded and raw", kRegistryFlags | Flags::RequireExtension | Flags::NoCompression, true,
       0xD, 12},
      {"extension without RequireExtension", kRegistryFlags, true, 0x1, 12},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestExtension extension;
    // Extra data would push the first section back, and the reads below expect it at byte 40.
    extension.giveExtra = false;
    RecordStore store;
    ASSERT_TRUE(
        OpenStore(store, {.flags = c.flags, .extension = c.withExtension ? &extension : nullptr}));
    ASSERT_TRUE(store.Set(Key(1), ListOf({"alpha", "beta"}), true));
    const Bytes file = Written(store);
    EXPECT_EQ(U32(file, 16), c.fileFlags);
    const SectionView records = ReadSectionAt(file, 40, c.fileFlags);
    EXPECT_EQ(records.headerSize, c.sectionHeaderSize);
    EXPECT_TRUE(records.crcMatches);
    Bytes data = records.payload;
    // The layers come off in the reverse of the order they were put on: decoding first, then
    // inflating. The trailer has to go before the XOR because it is not XORed itself.
    if ((c.fileFlags & 0x4) != 0) {
      // The encoding of TestExtension: XOR 0x5A and a 4-byte trailer.
      ASSERT_EQ(records.encodedLength, data.size());
      ASSERT_EQ(std::string(data.end() - 4, data.end()), "ENC!");
      data.resize(data.size() - 4);
      for (uint8_t& b : data) b ^= 0x5A;
    }
    if ((c.fileFlags & 0x8) == 0) {
      // The compressed length counts the bytes before encoding, so it matches only once the
      // trailer has been removed.
      EXPECT_EQ(records.compressedLength, data.size());
      data = Inflate(data, records.plainLength);
    }
    EXPECT_EQ(data.size(), records.plainLength);
    // The section holds a single record, so its length prefix accounts for all the rest. Here the
    // value is 2 + 4 + 9 + 8 = 23 bytes and the section 27.
    EXPECT_EQ(U32(data, 0), data.size() - 4);
    const SectionView keys = ReadSectionAt(file, U32(file, 24), c.fileFlags);
    EXPECT_TRUE(keys.crcMatches);
    EXPECT_EQ(keys.headerSize, c.sectionHeaderSize);
  }
}

TEST_F(FormatTest, ExtraDataFollowsTheHeaderWithItsCrc) {
  TestExtension extension;
  // The zero byte in the middle shows that the reported length decides how much is stored, not a
  // terminator.
  extension.extra = {'s', 'a', 'l', 't', 0, 7};
  RecordStore store;
  ASSERT_TRUE(OpenStore(store, {.extension = &extension}));
  ASSERT_TRUE(store.Set(Key(2), ListOf({"x"}), true));
  const Bytes file = Written(store);
  EXPECT_EQ(extension.offeredCapacity, 8192u);
  EXPECT_EQ(U32(file, 28), 6u);
  EXPECT_EQ(U32(file, 32), Crc(extension.extra.data(), 6));
  EXPECT_EQ(Bytes(file.begin() + 40, file.begin() + 46), extension.extra);
  // Six bytes of extra data move the first section from 40 to 46.
  EXPECT_TRUE(ReadSectionAt(file, 46, 1).crcMatches);
}

TEST_F(FormatTest, ExtensionWithoutExtraDataOrWithTooMuch) {
  TestExtension extension;
  RecordStore store;
  ASSERT_TRUE(OpenStore(store, {.extension = &extension}));
  ASSERT_TRUE(store.Set(Key(2), ListOf({"x"}), true));

  extension.giveExtra = false;  // the save goes on without extra data
  log.Clear();
  MemoryStream without;
  EXPECT_TRUE(Peer::WriteStore(store, without));
  EXPECT_EQ(U32(without.bytes, 28), 0u);
  EXPECT_EQ(log.Levels(), std::vector<uint32_t>{kWarning});

  extension.giveExtra = true;
  extension.extra.assign(100, 1);
  // One more than the 8192 bytes the store offers. The extension claims this length while holding
  // just 100 bytes, so the claim alone must end the save.
  extension.reportedLength = 8193;
  log.Clear();
  MemoryStream tooLong;
  EXPECT_FALSE(Peer::WriteStore(store, tooLong));
  EXPECT_EQ(log.Levels(), std::vector<uint32_t>{kWarning});
  // The save gives up before its first write, so the stream stays empty.
  EXPECT_TRUE(tooLong.bytes.empty());
}

TEST_F(FormatTest, RecordsAndKeysAreWrittenOldestFirst) {
  RecordStore store;
  ASSERT_TRUE(OpenStore(store, {.flags = kRegistryFlags | Flags::NoCompression}));
  for (uint64_t i : {5, 1, 9, 3}) ASSERT_TRUE(store.Set(Key(i), ListOf({std::to_string(i)}), true));
  // Rewriting a record makes it the newest: the write order 5, 1, 9, 3 becomes 5, 9, 3, 1.
  ASSERT_TRUE(store.Set(Key(1), ListOf({"1 again"}), true));  // now the newest
  const Bytes file = Written(store);
  const SectionView keys = ReadSectionAt(file, U32(file, 24), U32(file, 16));
  Bytes expected;
  for (uint64_t i : {5, 9, 3, 1}) {
    const Bytes k = KeyBytes(Key(i));
    expected.insert(expected.end(), k.begin(), k.end());
  }
  EXPECT_EQ(keys.payload, expected);
  const SectionView records = ReadSectionAt(file, 40, U32(file, 16));
  // Searching the raw section for digits works because its length and count bytes are 1, 7, 11, 17
  // or 0, none of which is the ASCII code of a digit.
  const std::string plain(records.payload.begin(), records.payload.end());
  EXPECT_LT(plain.find("5"), plain.find("9"));
  EXPECT_LT(plain.find("9"), plain.find("3"));
  EXPECT_LT(plain.find("3"), plain.find("1 again"));
}

TEST_F(FormatTest, ASaveCutAtAnyWriteLeavesAZeroMagic) {
  RecordStore store;
  ASSERT_TRUE(OpenStore(store, {}));
  for (uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(store.Set(Key(i), ListOf({"v"}), true));
  MemoryStream complete;
  // The uncut save supplies the number of writes and so the range of the loop. A larger n would
  // never be reached, and that save would succeed.
  ASSERT_TRUE(Peer::WriteStore(store, complete));
  ASSERT_GT(complete.writes, 3u);
  for (uint32_t n = 1; n <= complete.writes; ++n) {
    SCOPED_TRACE(n);
    MemoryStream cut;
    cut.failWritesAfter = n;
    EXPECT_FALSE(Peer::WriteStore(store, cut));
    // An early cut may leave fewer than four bytes, and n = 1 leaves none, so the comparison
    // covers just what is there. The last n fails the final write alone, which shows that the
    // magic is still zero up to that point.
    const Bytes start(cut.bytes.begin(), cut.bytes.begin() + std::min<size_t>(4, cut.bytes.size()));
    EXPECT_EQ(start, Bytes(start.size(), 0));
  }
}

// Store flags of a save and of the load that reads it back.
struct RoundTripCase {
  std::string name;
  uint32_t saveFlags;
  uint32_t loadFlags;
  bool extension;
};

std::vector<RoundTripCase> RoundTripCases() {
  std::vector<RoundTripCase> cases;
  const uint32_t strategies[] = {Flags::SearchBinary, Flags::SearchIndex, Flags::SearchLinear,
                                 Flags::SearchRBT, Flags::SearchHashMap};
  for (uint32_t strategy : strategies) {
    // Bit 0 saves raw, bit 1 encodes, and bit 2 opens the loading store with NoCompression. Option
    // 5 is raw on both sides, while options 1 and 4 mix the two. Five strategies with eight
    // options each give 40 cases.
    for (uint32_t options = 0; options < 8; ++options) {
      const bool raw = (options & 1) != 0;
      const bool encoded = (options & 2) != 0;
      const bool loadRaw = (options & 4) != 0;
      const uint32_t base = Flags::SkipBadValues | Flags::UseMutex | strategy;
      const uint32_t save =
          base | (raw ? Flags::NoCompression : 0) | (encoded ? Flags::RequireExtension : 0);
      // The file's flags decide how it is read, not the loading store's.
      const uint32_t load =
          base | (loadRaw ? Flags::NoCompression : 0) | (encoded ? Flags::RequireExtension : 0);
      // The binary search cases get the extension even when nothing is encoded, so that extra data
      // also travels in files with plain sections.
      cases.push_back({"strategy " + std::to_string(strategy) + " raw " + std::to_string(raw) +
                           " encoded " + std::to_string(encoded) + " load raw " +
                           std::to_string(loadRaw),
                       save, load, encoded || strategy == Flags::SearchBinary});
    }
  }
  return cases;
}

TEST_F(FormatTest, RoundTripKeepsRecordsAndTheirOrderForEveryOption) {
  // Small keys (differing in both words), so that the direct-address
  // strategy takes them too.
  const auto key = [](uint64_t i) { return UInt128(i, i * 0x100000001ull); };
  // The list covers several texts, an empty list, an empty text and bytes outside ASCII. A hex
  // escape runs on over following hex digits, so \x01a is the single byte 0x1A and that text is
  // seven bytes long.
  const Records records = {
      {key(7), {"c:\\a\\one.pdf", "c:\\a\\two.txt"}},
      {key(2), {}},
      {key(40), {"bin\xff\x01ary", ""}},
      {key(3), {"c:\\b\\three.docx"}},
  };
  for (const RoundTripCase& c : RoundTripCases()) {
    SCOPED_TRACE(c.name);
    TestExtension extension;
    extension.extra = {1, 2, 3};
    // The file of the previous case has to go, or the store opened next would start with its
    // records.
    std::filesystem::remove(sandbox.Native());
    {
      RecordStore saved;
      ASSERT_TRUE(OpenStore(saved, {.path = Sandbox::kStorePath,
                                    .flags = c.saveFlags,
                                    .extension = c.extension ? &extension : nullptr}));
      Fill(saved, records);
      ASSERT_TRUE(saved.Set(key(2), ListOf({"two, rewritten"}), true));  // moves to the end
      // No Save is called here: Close is what writes the file that the second store reads.
      saved.Close();
    }
    RecordStore loaded;
    ASSERT_TRUE(OpenStore(loaded, {.path = Sandbox::kStorePath,
                                   .flags = c.loadFlags,
                                   .extension = c.extension ? &extension : nullptr}));
    // Key 2 was set second but rewritten last, so it comes back at the end with its new text.
    Records expected = {records[0], records[2], records[3], {key(2), {"two, rewritten"}}};
    EXPECT_EQ(RecordsOf(loaded), expected);
    if (c.extension) {
      EXPECT_EQ(extension.received, (Bytes{1, 2, 3}));
      EXPECT_EQ(extension.receivedVersion, kRegistryDataVersion);
    }
    if ((c.loadFlags & Flags::kSearchMask) == Flags::SearchBinary) {
      EXPECT_EQ(Peer::CheckInvariants(loaded), "");
    }
    for (const auto& [recordKey, texts] : expected) {
      StringList value;
      EXPECT_TRUE(loaded.Get(recordKey, value));
      EXPECT_EQ(TextsOf(value), texts);
    }
    loaded.Release();
  }
}

// A text of `size` letters that compresses poorly enough to need real work.
std::string Filler(size_t size, uint32_t seed) {
  // A linear congruential generator makes the text a pure function of its seed; the unsigned
  // arithmetic wraps by definition. The letter is taken from bit 16 upwards because the low bits
  // of such a generator repeat after short periods.
  std::string text(size, 'a');
  for (char& c : text) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>('a' + (seed >> 16) % 26);
  }
  return text;
}

TEST_F(FormatTest, LargeRecordsSpreadOverSeveralSectionsAndLoadBack) {
  RecordStore saved;
  ASSERT_TRUE(OpenStore(saved, {.path = Sandbox::kStorePath}));
  Records records;
  // Each record carries 1,000,000 characters, so at most five fit into a section of 5,242,880
  // bytes. The twelve need at least three sections, and the big record makes the fourth.
  for (uint32_t i = 0; i < 12; ++i) {
    records.push_back({Key(100 + i), {Filler(600000, i), Filler(400000, i + 50)}});
  }
  records.push_back({Key(999), {Filler(kSectionTarget + 1000, 77)}});  // alone in its section
  records.push_back({Key(1000), {"small after the big one"}});
  Fill(saved, records);
  saved.Close();

  const Bytes file = ReadBytes(sandbox.Native());
  const uint32_t keyOffset = U32(file, 24);
  std::vector<uint32_t> plainLengths;
  // The walk needs no section count: each section's end is the next one's start, and the key
  // section offset marks where the record sections stop.
  for (size_t at = 40; at < keyOffset;) {
    const SectionView s = ReadSectionAt(file, at, 1);
    ASSERT_TRUE(s.crcMatches);
    plainLengths.push_back(s.plainLength);
    at = s.end;
  }
  ASSERT_GE(plainLengths.size(), 4u);
  // Every section but the big record's stays within the target.
  uint32_t oversize = 0;
  for (uint32_t length : plainLengths) oversize += length > kSectionTarget ? 1 : 0;
  EXPECT_EQ(oversize, 1u);

  RecordStore loaded;
  ASSERT_TRUE(OpenStore(loaded, {.path = Sandbox::kStorePath}));
  // A plain comparison inside EXPECT_TRUE keeps a failure from printing megabytes of text.
  EXPECT_TRUE(RecordsOf(loaded) == records);
}

TEST_F(FormatTest, ValueThatCannotBeSerialisedIsSkippedOrFailsTheSave) {
  const std::string tooLong(0x1900000, 'z');  // longer than any work buffer holds
  for (const bool skip : {true, false}) {
    SCOPED_TRACE(skip ? "SkipBadValues" : "without SkipBadValues");
    const uint32_t flags = Flags::SearchBinary | (skip ? Flags::SkipBadValues : 0);
    RecordStore store;
    ASSERT_TRUE(OpenStore(store, {.path = Sandbox::kStorePath, .flags = flags}));
    ASSERT_TRUE(store.Set(Key(1), ListOf({"first"}), true));
    ASSERT_TRUE(store.Save());
    // This save of one good record is the reference: when the next save fails, the file must still
    // hold exactly these bytes.
    const Bytes before = ReadBytes(sandbox.Native());
    // Set accepts the long text; the limit is met when the value is serialised.
    ASSERT_TRUE(store.Set(Key(2), ListOf({tooLong}), true));
    ASSERT_TRUE(store.Set(Key(3), ListOf({"third"}), true));
    log.Clear();
    EXPECT_EQ(store.Save(), skip);
    const Bytes after = ReadBytes(sandbox.Native());
    if (skip) {
      EXPECT_EQ(log.Levels(), std::vector<uint32_t>{kError});
      // The header counts the records actually written, two, while the store goes on holding
      // three.
      EXPECT_EQ(U32(after, 12), 2u);
      RecordStore loaded;
      ASSERT_TRUE(OpenStore(loaded, {.path = Sandbox::kStorePath, .flags = flags}));
      EXPECT_EQ(RecordsOf(loaded), (Records{{Key(1), {"first"}}, {Key(3), {"third"}}}));
    } else {
      EXPECT_EQ(log.Levels().front(), kError);
      EXPECT_EQ(after, before);
    }
    EXPECT_EQ(store.Count(), 3u);  // a failed save changes nothing in memory
    store.Release();
  }
}

}  // namespace
