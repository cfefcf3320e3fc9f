/*
 * Checks MD5 and CRC32 against known values, each computed in one call through GenericHash and
 * again piece by piece with Init, Update and Final. Both ways must agree, so the result may not
 * depend on how the input is cut. Further tests cover reuse of one hash object and the difference
 * between null and empty input.
 */
#include "korvane/hashes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "korvane/string.h"

namespace {

using Korvane::Hashes::CRC32;
using Korvane::Hashes::GenericHash;
using Korvane::Hashes::MD5;

std::string Hex(const uint8_t* bytes, size_t size) {
  std::string out;
  // Two hex digits and the terminating zero that snprintf writes.
  char digits[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    out += digits;
  }
  return out;
}

struct Md5Case {
  const char* message;
  const char* digest;
};

class Md5Suite : public ::testing::TestWithParam<Md5Case> {};

// The test suite of RFC 1321, appendix A.5.
INSTANTIATE_TEST_SUITE_P(
    Rfc1321, Md5Suite,
    ::testing::Values(
        Md5Case{"", "d41d8cd98f00b204e9800998ecf8427e"},
        Md5Case{"a", "0cc175b9c0f1b6a831c399e269772661"},
        Md5Case{"abc", "900150983cd24fb0d6963f7d28e17f72"},
        Md5Case{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        Md5Case{"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        Md5Case{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                "d174ab98d277d9f5a5611c2c9f419d9f"},
        Md5Case{"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
                "0",
                "57edf4a22be3c955ac49da2e2107b67a"}));

TEST_P(Md5Suite, FromStringFromBufferAndInPieces) {
  const Md5Case& c = GetParam();
  MD5 md5;
  ASSERT_TRUE(GenericHash::ComputeFromString(md5, c.message));
  EXPECT_EQ(Hex(md5.GetValue(), MD5::kDigestSize), c.digest);

  // The same message through the String overload, with the digest copied out by the other form of
  // GetValue.
  MD5 fromString;
  ASSERT_TRUE(GenericHash::ComputeFromString(fromString, Korvane::Utils::String(c.message)));
  uint8_t copied[MD5::kDigestSize];
  fromString.GetValue(copied);
  EXPECT_EQ(Hex(copied, sizeof copied), c.digest);

  MD5 pieces;
  pieces.Init();
  const size_t length = std::strlen(c.message);
  // MD5 works on blocks of 64 bytes, and 7 does not divide 64. In the 80-byte message the piece at
  // 63 covers bytes 63 to 69 and so crosses a block boundary. The empty message gets no Update at
  // all.
  for (size_t i = 0; i < length; i += 7) {
    pieces.Update(c.message + i, std::min<size_t>(7, length - i));
  }
  pieces.Final();
  EXPECT_EQ(Hex(pieces.GetValue(), MD5::kDigestSize), c.digest);
}

TEST(Md5, ReusableAfterInit) {
  MD5 md5;
  ASSERT_TRUE(GenericHash::ComputeFromString(md5, "abc"));
  // No Init is called here between the two messages, so the compute call itself has to start
  // afresh.
  ASSERT_TRUE(GenericHash::ComputeFromString(md5, "a"));
  EXPECT_EQ(Hex(md5.GetValue(), MD5::kDigestSize), "0cc175b9c0f1b6a831c399e269772661");
}

TEST(HashInputs, NullTextsAndNullDataAreRefused) {
  MD5 md5;
  EXPECT_FALSE(GenericHash::ComputeFromString(md5, static_cast<const char*>(nullptr)));
  // A default String counts as null, not as empty text, and is refused.
  EXPECT_FALSE(GenericHash::ComputeFromString(md5, Korvane::Utils::String()));
  EXPECT_FALSE(GenericHash::ComputeFromBuffer(md5, nullptr, 1));
  // Null with size 0 is accepted as the empty message and gives the digest of "".
  ASSERT_TRUE(GenericHash::ComputeFromBuffer(md5, nullptr, 0));
  EXPECT_EQ(Hex(md5.GetValue(), MD5::kDigestSize), "d41d8cd98f00b204e9800998ecf8427e");
}

struct CrcCase {
  // A std::string rather than a C string, because one case consists of four zero bytes and needs
  // its length kept.
  std::string data;
  uint32_t crc;
};

class Crc32Values : public ::testing::TestWithParam<CrcCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, Crc32Values,
                         ::testing::Values(CrcCase{"123456789", 0xCBF43926u},  // check value
                                           CrcCase{"", 0u}, CrcCase{"a", 0xE8B7BE43u},
                                           CrcCase{std::string(4, '\0'), 0x2144DF1Cu},
                                           CrcCase{"The quick brown fox jumps over the lazy dog",
                                                   0x414FA339u}));

TEST_P(Crc32Values, WholeAndInPieces) {
  const CrcCase& c = GetParam();
  CRC32 crc;
  ASSERT_TRUE(GenericHash::ComputeFromBuffer(crc, c.data.data(), c.data.size()));
  EXPECT_EQ(crc.GetValue(), c.crc);

  CRC32 pieces;
  pieces.Init();
  // Single bytes are the smallest pieces, so the state is carried over between each pair of
  // neighbouring bytes.
  for (char byte : c.data) pieces.Update(&byte, 1);
  pieces.Final();
  EXPECT_EQ(pieces.GetValue(), c.crc);
}

}  // namespace
