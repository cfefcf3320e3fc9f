/*
 * Exercises the zlib wrapper by packing generated text, unpacking it and comparing, then by making
 * calls that must be refused. Both wrapper calls take a length pointer that carries the
 * destination's capacity in and, on success, the number of bytes produced out, so it has to be set
 * before a call. The sample text comes from a fixed seed, which keeps the inputs the same from run
 * to run on one platform.
 */
#include "korvane/zlib.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using Korvane::ZLib;

std::string Sample(size_t size) {
  std::string text;
  // Reseeding on each call makes the text depend on the size alone: a shorter sample is a prefix
  // of a longer one.
  std::srand(7);
  while (text.size() < size) {
    text += "record ";
    text += std::to_string(std::rand() % 1000);
    text += ';';
  }
  // A record adds 9 to 11 characters, so the loop usually overshoots; size 1 builds one whole
  // record and keeps just its "r".
  text.resize(size);
  return text;
}

std::vector<uint8_t> Compress(const std::string& plain, int level) {
  std::vector<uint8_t> out(ZLib::ZcompressBound(static_cast<uint32_t>(plain.size())));
  uint32_t length = static_cast<uint32_t>(out.size());
  EXPECT_TRUE(ZLib::Zcompress(out.data(), &length, plain.data(),
                              static_cast<uint32_t>(plain.size()), level));
  out.resize(length);
  return out;
}

class ZlibRoundTrip : public ::testing::TestWithParam<std::tuple<size_t, int>> {};

TEST_P(ZlibRoundTrip, GivesBackThePlainData) {
  const auto [size, level] = GetParam();
  const std::string plain = Sample(size);
  const std::vector<uint8_t> packed = Compress(plain, level);
  ASSERT_GE(packed.size(), 2u);
  EXPECT_EQ(packed[0] & 0x0F, 8) << "a zlib stream (deflate method)";
  EXPECT_EQ(((packed[0] << 8) | packed[1]) % 31, 0) << "zlib header check bits";

  // The 16 spare bytes make the length check meaningful: for size 1000 the call gets 1016 and has
  // to lower it to 1000. They also give the empty sample a real buffer.
  std::string unpacked(size + 16, '\0');
  uint32_t length = static_cast<uint32_t>(unpacked.size());
  ASSERT_TRUE(ZLib::ZlibUncompress(unpacked.data(), &length, packed.data(),
                                   static_cast<uint32_t>(packed.size())));
  EXPECT_EQ(length, size);
  unpacked.resize(length);
  EXPECT_EQ(unpacked, plain);
}

INSTANTIATE_TEST_SUITE_P(Cases, ZlibRoundTrip,
                         ::testing::Combine(::testing::Values(0, 1, 1000, 300000),
                                            ::testing::Values(-1, 0, 9)));

class ZlibFailures : public ::testing::Test {
 protected:
  void SetUp() override { packed = Compress(plain, -1); }
  const std::string plain = Sample(5000);
  std::vector<uint8_t> packed;
  // Larger than the 5000 plain bytes, so a test that passes the full capacity is not refused for
  // lack of room.
  std::string out = std::string(6000, '\0');
};

TEST_F(ZlibFailures, CorruptDataIsRefused) {
  for (size_t at : {size_t{0}, packed.size() / 2, packed.size() - 1}) {
    std::vector<uint8_t> corrupt = packed;
    corrupt[at] ^= 0x55;
    uint32_t length = 1234;
    EXPECT_FALSE(ZLib::ZlibUncompress(out.data(), &length, corrupt.data(),
                                      static_cast<uint32_t>(corrupt.size())))
        << "flipped byte " << at;
    EXPECT_EQ(length, 1234u) << "length untouched on failure";
  }
}

TEST_F(ZlibFailures, TruncatedStreamIsRefused) {
  uint32_t length = static_cast<uint32_t>(out.size());
  // A zlib stream ends in a four-byte Adler-32 checksum. Cutting just that leaves the compressed
  // data whole, so the missing trailer alone has to cause the refusal.
  EXPECT_FALSE(ZLib::ZlibUncompress(out.data(), &length, packed.data(),
                                    static_cast<uint32_t>(packed.size() - 4)));
}

TEST_F(ZlibFailures, TooSmallDestinationsAreRefused) {
  uint32_t length = static_cast<uint32_t>(plain.size() - 1);
  EXPECT_FALSE(ZLib::ZlibUncompress(out.data(), &length, packed.data(),
                                    static_cast<uint32_t>(packed.size())));
  std::vector<uint8_t> tiny(4);
  uint32_t tinyLength = 4;
  EXPECT_FALSE(ZLib::Zcompress(tiny.data(), &tinyLength, plain.data(),
                               static_cast<uint32_t>(plain.size()), -1));
  EXPECT_EQ(tinyLength, 4u);
}

TEST_F(ZlibFailures, BadArgumentsAreRefused) {
  uint32_t length = static_cast<uint32_t>(out.size());
  // Levels run from -1 (the default) to 9, so 10 and -2 are the nearest values outside.
  EXPECT_FALSE(ZLib::Zcompress(out.data(), &length, plain.data(), 10, 10));
  EXPECT_FALSE(ZLib::Zcompress(out.data(), &length, plain.data(), 10, -2));
  EXPECT_FALSE(ZLib::Zcompress(nullptr, &length, plain.data(), 10, -1));
  EXPECT_FALSE(ZLib::Zcompress(out.data(), nullptr, plain.data(), 10, -1));
  EXPECT_FALSE(ZLib::ZlibUncompress(out.data(), &length, nullptr, 10));
}

TEST(ZlibBound, CoversIncompressibleDataAndSaturates) {
  // The C runtime's rand differs between platforms (the low bits of the
  // Windows one repeat early, which zlib then compresses); this one does not.
  std::string noise(10000, '\0');
  std::mt19937 random(3);
  for (char& c : noise) c = static_cast<char>(random());
  const std::vector<uint8_t> packed = Compress(noise, 9);
  EXPECT_GT(packed.size(), noise.size());
  EXPECT_LE(packed.size(), ZLib::ZcompressBound(10000));
  // The bound exceeds the input size, which 32 bits cannot hold here; it has to stop at the
  // maximum, as wrapping would give a tiny buffer size.
  EXPECT_EQ(ZLib::ZcompressBound(0xFFFFFFFFu), 0xFFFFFFFFu);
}

}  // namespace
