#include "hosts/decoyd/base/printable_text.h"

#include <algorithm>

#include "korvane/escaped_text.h"

namespace Decoyd {

std::string Printable(std::string_view text) {
  std::string out;
  // The escaping of each stretch between quotes and backslashes, which are
  // kept as they are.
  for (size_t at = 0; at <= text.size();) {
    const size_t kept = std::min(text.find_first_of("\"\\", at), text.size());
    Korvane::Text::AppendEscaped(out, text.substr(at, kept - at));
    if (kept < text.size()) out += text[kept];
    at = kept + 1;
  }
  return out;
}

std::string JsonLiteral(std::string_view text) {
  std::string literal = "\"";
  Korvane::Text::AppendEscaped(literal, text);
  literal += '"';
  return literal;
}

}  // namespace Decoyd
