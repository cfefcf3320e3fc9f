// JournalSink: alert lines sent to the system journal as structured
// entries, one an alert: MESSAGE (the alert's message), PRIORITY 4
// (warning), SYSLOG_IDENTIFIER "decoyd", and every field of the alert line
// as a journal field of its own. A field's name is "DECOY_" and its dotted
// path upper-cased, each character that is no letter or digit becoming "_"
// ("file.path" gives DECOY_FILE_PATH, "@timestamp" DECOY_TIMESTAMP); each
// value of an array is one more field of the same name; numbers and
// booleans are given as their JSON text. So `journalctl -p warning` lists
// alerts, and `journalctl DECOY_EVENT_KIND=alert` lists them alone.
//
// Entries go in the journal's native form over a socket of the sink's own
// that never blocks: an entry the journal cannot take at once (it is
// stalled, or not running) is refused, so that the caller puts the line
// elsewhere and a stalled journal never holds up decoyd.
// Ownership: owns its socket. Thread safety: Send may be called from one
// thread at a time.
#pragma once

#include <string>
#include <vector>

namespace Decoyd {

// The journal's priority of an alert entry (LOG_WARNING).
constexpr int kAlertPriority = 4;

// The journal fields ("NAME=value") of one alert line; empty when the line
// is not a JSON object.
std::vector<std::string> JournalFieldsOf(const std::string& alertLine);

class JournalSink {
 public:
  JournalSink();
  ~JournalSink();
  JournalSink(const JournalSink&) = delete;
  JournalSink& operator=(const JournalSink&) = delete;

  // Sends the alert `line` as one entry. False with `error` set when the
  // line is no alert line, the machine has no journal running, or the
  // journal refused it or cannot take it now.
  bool Send(const std::string& line, std::string& error);

 private:
  int descriptor;
};

}  // namespace Decoyd
