// Text from users made safe to show: folder and file names (from
// user-dirs.dirs, from events, from the registry) may hold any byte, and a
// terminal or a log reader acts on control characters (ESC sequences set
// the title, move the cursor, erase lines). Both forms escape control
// characters and bytes that are not valid UTF-8 as the alert lines do
// ("\u001b", "\udcff"; see korvane/escaped_text.h), so one escaping serves
// the alert file, `status` and every diagnostic line.
//
// Thread safety: no state; every function may be called concurrently.
#pragma once

#include <string>
#include <string_view>

namespace Decoyd {

// `text` for a line of plain text: control characters and invalid UTF-8
// escaped, '"' and '\' kept as they are, so that text already escaped (the
// module's diagnostics) reads the same.
std::string Printable(std::string_view text);

// `text` as a JSON string literal, quotes included, for a writer's RawValue:
// reversible, since '"' and '\' are escaped too.
std::string JsonLiteral(std::string_view text);

}  // namespace Decoyd
