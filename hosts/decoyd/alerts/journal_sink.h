// JournalSink: decoyd's lines sent to the system journal, one entry each.
// MESSAGE is the line itself (its JSON, without the newline), so that a
// shipper reading the journal takes the same document as from the alert
// file, lists whole; PRIORITY is 4 (warning) for alerts and 5 (notice) for
// other lines; SYSLOG_IDENTIFIER "decoyd"; and a few flat fields repeat
// single values for journalctl's filters: DECOY_KIND (event.kind),
// DECOY_ACTION (event.action), DECOY_EVENT_ID, DECOY_PATH (file.path),
// DECOY_PID (process.pid), DECOY_USER_ID (user.id) and DECOY_INCIDENT_ID
// (decoy.incident.id), each only when the line has it. Every value is valid
// UTF-8: a byte that is not is written as the line writes it ("\udcff").
//
// Entries go in the journal's native form over a non-blocking socket of the
// sink's own, connected to the journal's. An entry the journal cannot take
// at once (its queue is full: a burst) waits at most the caller's bound for
// room; one it still cannot take, or that finds no journal running, is
// refused, so that the caller puts the line elsewhere, and a stalled
// journal holds up decoyd for that bound at most.
// Ownership: owns its socket. Thread safety: Send may be called from one
// thread at a time.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "hosts/decoyd/base/descriptor.h"

namespace Decoyd {

// The journal's priority of an alert entry (LOG_WARNING) and of any other
// line, such as a resume (LOG_NOTICE).
constexpr int kAlertPriority = 4;
constexpr int kEventPriority = 5;

// The journal fields ("NAME=value") of one line; empty when the line is not
// a JSON object.
std::vector<std::string> JournalFieldsOf(const std::string& alertLine);

class JournalSink {
 public:
  JournalSink();
  JournalSink(const JournalSink&) = delete;
  JournalSink& operator=(const JournalSink&) = delete;

  // Sends the alert `line` as one entry, waiting at most `wait` for the
  // journal to have room. False with `error` set when the line is no alert
  // line, the machine has no journal running, or the journal refused it or
  // had no room within `wait`.
  bool Send(const std::string& line, std::chrono::milliseconds wait, std::string& error);

 private:
  // Connects the socket to the journal's (again after it went away).
  bool Connect(std::string& error);

  Descriptor socketOwned;
  int descriptor;  // socketOwned's, for the system calls
  bool connected = false;
};

}  // namespace Decoyd
