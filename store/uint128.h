// The 128-bit record key of the store.
//
// Two unsigned 64-bit words: word 0 in bytes 0-7, word 1 in bytes 8-15, each
// in the processor's (little-endian) byte order, so the 16 bytes of an MD5
// digest copied in order form a key (`FromBytes`). Keys are ordered by word 0
// and then by word 1, both unsigned; equal when both words are.
//
// A key converts implicitly to its low 32 bits (bytes 0-3 of word 0): the
// table index of the direct-address strategy and the key argument handed to
// plain-function enumeration callbacks.
//
// Thread safety: a plain value type.
#pragma once

#include <compare>
#include <cstdint>
#include <cstring>

namespace Korvane::Types {

struct UInt128 {
  uint64_t words[2] = {0, 0};

  constexpr UInt128() = default;
  constexpr UInt128(uint64_t word0, uint64_t word1) : words{word0, word1} {}

  // The key whose 16 bytes in memory are `bytes` (e.g. a digest).
  static UInt128 FromBytes(const uint8_t (&bytes)[16]) {
    UInt128 key;
    std::memcpy(key.words, bytes, sizeof key.words);
    return key;
  }

  constexpr operator uint32_t() const { return static_cast<uint32_t>(words[0]); }

  friend constexpr bool operator==(const UInt128& a, const UInt128& b) {
    return a.words[0] == b.words[0] && a.words[1] == b.words[1];
  }
  friend constexpr std::strong_ordering operator<=>(const UInt128& a, const UInt128& b) {
    if (a.words[0] != b.words[0]) return a.words[0] <=> b.words[0];
    return a.words[1] <=> b.words[1];
  }
};

static_assert(sizeof(UInt128) == 16);

}  // namespace Korvane::Types
