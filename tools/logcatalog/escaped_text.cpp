#include "korvane/escaped_text.h"

#include <cstdio>

namespace Korvane::Text {
namespace {

// The length of the valid UTF-8 sequence at the start of `text` (shortest
// form, no surrogates, at most U+10FFFF); 0 when it does not start with one.
size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

void AppendEscape(std::string& out, unsigned int code) {
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04x", code);
  out += escape;
}

// The code point of a valid two-byte sequence.
unsigned int TwoByteCodePoint(std::string_view sequence) {
  return (static_cast<unsigned char>(sequence[0]) & 0x1Fu) << 6 |
         (static_cast<unsigned char>(sequence[1]) & 0x3Fu);
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const unsigned char byte = static_cast<unsigned char>(text[at]);
    const size_t length = Utf8SequenceLength(text.substr(at));
    if (length == 0) {
      AppendEscape(out, 0xDC00 + byte);
      ++at;
      continue;
    }
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte < 0x20 || byte == 0x7F) {
      AppendEscape(out, byte);
    } else if (length == 2 && TwoByteCodePoint(text.substr(at, 2)) < 0xA0) {
      // The C1 controls, which some terminals act on as ESC sequences.
      AppendEscape(out, TwoByteCodePoint(text.substr(at, 2)));
    } else {
      out.append(text.substr(at, length));
    }
    at += length;
  }
}

}  // namespace Korvane::Text
