// Alert: one reported touch of a decoy, and its JSON line.
//
// The line uses the field names of the Elastic Common Schema, nested as
// objects, so that log shippers and SIEMs take it as it is: "@timestamp"
// (RFC 3339, UTC, microseconds), "event" (kind "alert", category ["file"],
// type [access|change|deletion], action, outcome when a touch was denied),
// "file" (path, directory, name), "process" (pid, executable; only when
// known), "message", and our own "decoy" object (the module's event kind,
// the touch count, the event source, whether the process is known).
// A plain value; formatting is a pure function.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "file_event.h"

namespace Decoyd {

struct Alert {
  FileEvent event;
  uint32_t kind = 0;  // the module's event kind (405 for a denied open)
  bool denied = false;
  std::string source;  // "fanotify" or "inotify"
  std::chrono::system_clock::time_point time;
  // Touches this line stands for: 1 for the first touch; for the line that
  // closes a window of repeated touches, how many there were, from `start`.
  uint32_t count = 1;
  bool summary = false;
  std::chrono::system_clock::time_point start;
};

// "2026-12-22T17:33:57.123456Z"
std::string Rfc3339(std::chrono::system_clock::time_point time);

// The alert as one line of JSON, ending in '\n'.
std::string FormatAlertLine(const Alert& alert);

}  // namespace Decoyd
