/*
 * Folds letter case by decoding UTF-8 into code points, looking each up, and either encoding the
 * result again or comparing it. ASCII is folded by arithmetic and the rest of the 16-bit range by
 * binary search in a generated table. Decode flags malformed bytes, and both AppendFolded and
 * EqualsFolded keep these apart from real code points of the same value.
 */
#include "framework/src/case_folding.h"

#include <algorithm>
#include <cstddef>
#include <iterator>

namespace Korvane::Text {
namespace {

struct Folding {
  uint16_t from;
  uint16_t to;
};

constexpr Folding kFoldings[] = {
#include "framework/src/case_folding_table.inc"
};

// FoldCodePoint's binary search needs ascending `from` values; a misordered table stops the build.
static_assert(std::is_sorted(std::begin(kFoldings), std::end(kFoldings),
                             [](const Folding& a, const Folding& b) { return a.from < b.from; }));

// The code point at `text` and the bytes it takes; a byte that does not
// start a well-formed UTF-8 sequence (overlong, a surrogate, beyond
// U+10FFFF, cut short) is taken alone, as its own value, and flagged.
struct Decoded {
  uint32_t codePoint;
  uint32_t size;
  bool isUtf8;
};

// Needs at least one byte. C3 89 gives (0x03 << 6) | 0x09 = 0xC9, size 2. C0 80 gives 0, below the
// 0x80 that two bytes must reach, so C0 is taken alone.
Decoded Decode(const unsigned char* text, uint32_t length) {
  const unsigned char lead = text[0];
  if (lead < 0x80) return {lead, 1, true};
  uint32_t size = 0;
  uint32_t codePoint = 0;
  uint32_t smallest = 0;
  if ((lead & 0xE0) == 0xC0) {
    size = 2;
    codePoint = lead & 0x1F;
    smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    size = 3;
    codePoint = lead & 0x0F;
    smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    size = 4;
    codePoint = lead & 0x07;
    smallest = 0x10000;
  } else {
    return {lead, 1, false};
  }
  // Checked before the loop, which would otherwise read past the end of a sequence cut short.
  if (size > length) return {lead, 1, false};
  for (uint32_t i = 1; i < size; ++i) {
    if ((text[i] & 0xC0) != 0x80) return {lead, 1, false};
    codePoint = (codePoint << 6) | (text[i] & 0x3F);
  }
  if (codePoint < smallest || codePoint > 0x10FFFF ||
      (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return {lead, 1, false};
  }
  return {codePoint, size, true};
}

// The folded form of what `Decode` found.
uint32_t FoldDecoded(const Decoded& decoded) {
  // A stray byte 0xC9 has the value of É but is no letter, so it skips the table.
  if (!decoded.isUtf8) return decoded.codePoint;
  return FoldCodePoint(decoded.codePoint);
}

// Encodes in the shortest form: U+0434 gives 0xC0 | 0x10 = D0, then 0x80 | 0x34 = B4. On failure
// the text may keep the first bytes of the sequence.
bool AppendCodePoint(uint32_t codePoint, Utils::String& text) {
  char bytes[4];
  uint32_t size = 0;
  if (codePoint < 0x80) {
    bytes[size++] = static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    bytes[size++] = static_cast<char>(0xC0 | (codePoint >> 6));
    bytes[size++] = static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    bytes[size++] = static_cast<char>(0xE0 | (codePoint >> 12));
    bytes[size++] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    bytes[size++] = static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    bytes[size++] = static_cast<char>(0xF0 | (codePoint >> 18));
    bytes[size++] = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    bytes[size++] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    bytes[size++] = static_cast<char>(0x80 | (codePoint & 0x3F));
  }
  for (uint32_t i = 0; i < size; ++i) {
    if (!text.AddChar(bytes[i])) return false;
  }
  return true;
}

}  // namespace

uint32_t FoldCodePoint(uint32_t codePoint) {
  if (codePoint < 0x80) {
    return codePoint >= 'A' && codePoint <= 'Z' ? codePoint - 'A' + 'a' : codePoint;
  }
  if (codePoint > 0xFFFF) return codePoint;
  const auto* found = std::lower_bound(
      std::begin(kFoldings), std::end(kFoldings), codePoint,
      [](const Folding& folding, uint32_t wanted) { return folding.from < wanted; });
  // lower_bound finds the first entry not below the code point, which may belong to a later one;
  // without an exact match the code point folds to itself.
  return found != std::end(kFoldings) && found->from == codePoint ? found->to : codePoint;
}

bool AppendFolded(const char* text, uint32_t length, Utils::String& folded) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  // ASCII, most of any path, goes in chunks.
  char chunk[64];
  uint32_t chunkLength = 0;
  for (uint32_t at = 0; at < length;) {
    if (bytes[at] < 0x80) {
      chunk[chunkLength++] = static_cast<char>(FoldCodePoint(bytes[at++]));
      // Collecting goes on until the chunk is full or the text ends: 70 ASCII bytes are added as
      // 64 and then 6.
      if (chunkLength < sizeof chunk && at < length) continue;
    }
    // Also reached at a non-ASCII byte, so the ASCII collected before it is added first and the
    // order is kept.
    if (chunkLength > 0 && !folded.Add(chunk, static_cast<int32_t>(chunkLength))) return false;
    chunkLength = 0;
    if (at == length || bytes[at] < 0x80) continue;
    const Decoded decoded = Decode(bytes + at, length - at);
    const bool appended = decoded.isUtf8 ? AppendCodePoint(FoldCodePoint(decoded.codePoint), folded)
                                         : folded.AddChar(static_cast<char>(decoded.codePoint));
    if (!appended) return false;
    at += decoded.size;
  }
  return true;
}

// Lengths cannot be compared up front, since a pair may differ in size: Ⱥ takes two bytes and ⱥ
// three. Hence each text has its own index.
bool EqualsFolded(const char* left, const char* right) {
  const auto* a = reinterpret_cast<const unsigned char*>(left);
  const auto* b = reinterpret_cast<const unsigned char*>(right);
  uint32_t aLength = 0;
  uint32_t bLength = 0;
  while (a[aLength] != 0) ++aLength;
  while (b[bLength] != 0) ++bLength;
  uint32_t i = 0;
  uint32_t j = 0;
  while (i < aLength && j < bLength) {
    const Decoded x = Decode(a + i, aLength - i);
    const Decoded y = Decode(b + j, bLength - j);
    // The flags must agree too: a stray byte E9 and the letter é both carry the value 0xE9.
    if (x.isUtf8 != y.isUtf8 || FoldDecoded(x) != FoldDecoded(y)) return false;
    i += x.size;
    j += y.size;
  }
  // Both texts must be used up, or "ab" would equal "abc".
  return i == aLength && j == bLength;
}

}  // namespace Korvane::Text
