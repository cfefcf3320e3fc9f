/*
 * Builds each message as one string and hands it to WriteAll for descriptor 2. The prefix depends
 * on whether standard error is the journal, which is worked out on the first call and kept for the
 * life of the process, so a later redirect of descriptor 2 goes unnoticed.
 */
#include "hosts/decoyd/base/diagnostics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hosts/decoyd/base/file_io.h"
#include "hosts/decoyd/base/printable_text.h"

namespace Decoyd {

bool StandardErrorIsJournal() {
  static const bool journal = [] {
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat status {};
    if (stream == nullptr || fstat(2, &status) != 0) return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    // The variable alone proves nothing, since a child inherits it even when its standard error is
    // redirected to a file.
    return device == static_cast<unsigned long long>(status.st_dev) &&
           inode == static_cast<unsigned long long>(status.st_ino);
  }();
  return journal;
}

std::string_view PriorityPrefix(Priority priority) {
  if (!StandardErrorIsJournal()) return {};
  switch (priority) {
    case Priority::kError:
      return "<3>";
    case Priority::kNotice:
      return "<5>";
    case Priority::kInfo:
      return "<6>";
  }
  return {};
}

void Diagnose(Priority priority, std::string_view text) {
  std::string line(PriorityPrefix(priority));
  line += "decoyd: ";
  // Names in messages come from users; the priority prefix is decoyd's own.
  line += Printable(text);
  line += '\n';
  WriteAll(2, line);
}

}  // namespace Decoyd
