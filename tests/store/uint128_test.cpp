/*
 * Pins down how a 128-bit key compares, how it is built from 16 bytes and what its 32-bit
 * conversion yields.
 */
#include "store/uint128.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Korvane::Types::UInt128;

// Each inner pair lists word 0 first, then word 1.
struct OrderCase {
  UInt128 smaller, larger;
};

TEST(UInt128Test, OrdersByWordZeroThenWordOneUnsigned) {
  const std::vector<OrderCase> cases = {
      {{1, 5}, {1, 6}},                                          // word 1 decides
      {{1, 0xFFFFFFFFFFFFFFFFull}, {2, 0}},                      // word 0 wins over word 1
      {{0x7FFFFFFFFFFFFFFFull, 0}, {0x8000000000000000ull, 0}},  // unsigned, not signed
      {{0, 0x7FFFFFFFFFFFFFFFull}, {0, 0x8000000000000000ull}},
      {{0, 0}, {0, 1}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.smaller.words[0] << ":" << c.smaller.words[1]);
    EXPECT_TRUE(c.smaller < c.larger);
    // Testing both directions catches a comparison that holds either way round.
    EXPECT_FALSE(c.larger < c.smaller);
    EXPECT_FALSE(c.smaller == c.larger);
    // Equality must go by value, so a second object built from the same words is compared.
    EXPECT_TRUE(c.smaller == UInt128(c.smaller.words[0], c.smaller.words[1]));
  }
}

TEST(UInt128Test, DigestBytesFormWordsInLittleEndianOrder) {
  // Every byte is different, so a swapped byte or word shows up in the result.
  const uint8_t digest[16] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                              0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18};
  const UInt128 key = UInt128::FromBytes(digest);
  EXPECT_EQ(key.words[0], 0x0807060504030201ull);
  EXPECT_EQ(key.words[1], 0x1817161514131211ull);
  // The 32-bit conversion is bytes 0-3 read little-endian.
  const uint32_t low = key;
  EXPECT_EQ(low, 0x04030201u);
}

// The upper half of word 0 and the whole of word 1 must not affect the result.
TEST(UInt128Test, ConvertsToTheLowThirtyTwoBitsOfWordZero) {
  const uint32_t low = UInt128(0xAABBCCDD11223344ull, 0x99);
  EXPECT_EQ(low, 0x11223344u);
  EXPECT_EQ(static_cast<uint32_t>(UInt128()), 0u);
}

}  // namespace
