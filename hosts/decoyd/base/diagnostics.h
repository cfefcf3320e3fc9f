// Diagnostics: decoyd's own messages for the person running it, one line
// each ("decoyd: ..."), on standard error.
//
// Each message carries a priority. When standard error is connected to the
// system journal (the service's default), the line starts with the
// priority prefix the journal reads ("<5>"), so that the journal files it
// at that priority; elsewhere (a terminal, a file) lines are plain. Alerts
// are never diagnostics: with --journal they are entries of their own at
// priority warning, and no diagnostic uses warning, so `journalctl -p
// warning` shows the alerts and, besides them, only errors: the line with
// which decoyd stops on a fatal error, and the module's errors.
//
// The text is printed with its control characters and invalid UTF-8
// escaped (see printable_text.h): names in it come from users.
//
// Thread safety: Diagnose may be called from any thread; each line is
// written with one system call, so lines never mix.
#pragma once

#include <string_view>

namespace Decoyd {

enum class Priority : int {
  kError = 3,   // decoyd stops, or the module could not do what was asked
  kNotice = 5,  // something did not go as asked, decoyd carries on
  kInfo = 6,    // progress
};

// Writes "decoyd: `text`" as one line at `priority`.
void Diagnose(Priority priority, std::string_view text);

// The prefix a line at `priority` takes on standard error: "<N>" when
// standard error is the journal, else empty.
std::string_view PriorityPrefix(Priority priority);

// True when standard error is the journal stream the service manager gave
// this process (JOURNAL_STREAM names its device and inode).
bool StandardErrorIsJournal();

}  // namespace Decoyd
