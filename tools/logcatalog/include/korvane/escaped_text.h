// Text from users made safe to print: folder and file names (from
// user-dirs.dirs, from events, from the module's diagnostics) may hold any
// byte, and a terminal or a log reader acts on control characters (ESC
// sequences set the title, move the cursor, erase lines).
//
// `AppendEscaped` writes `text` as the body of a JSON string literal, in
// the form decoyd's alert lines use, so that one escaping serves the alert
// file, `status` and every diagnostic line: valid UTF-8 is kept as it is;
// '"' and '\' get a backslash; control characters (U+0000 to U+001F, U+007F
// and U+0080 to U+009F) become "\u00XX"; each byte that does not belong to a
// valid UTF-8 sequence (shortest form, no surrogates, at most U+10FFFF)
// becomes "\udcXX", the code point U+DC00 plus the byte, which valid UTF-8
// never holds, so the original bytes can be told back. The result is plain
// printable text.
//
// Thread safety: no state; every function may be called concurrently.
#pragma once

#include <string>
#include <string_view>

namespace Korvane::Text {

// Appends the escaped form of `text` to `out` (no quotes around it).
void AppendEscaped(std::string& out, std::string_view text);

// The escaped form of `text`.
inline std::string Escaped(std::string_view text) {
  std::string out;
  AppendEscaped(out, text);
  return out;
}

}  // namespace Korvane::Text
