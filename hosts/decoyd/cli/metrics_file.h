// MetricsFile: decoyd's figures in the Prometheus text format, for a node
// exporter's textfile collector (--metrics-file). Every name starts with
// "decoyd_", has HELP and TYPE lines, and counters end in "_total":
//   decoyd_decoys_planted            gauge    decoys the registry lists
//   decoyd_folders_watched           gauge    folders holding them that are watched
//   decoyd_folders_unwatched         gauge    folders the event source could not watch
//   decoyd_alerts_total              counter  alert lines, summaries included
//   decoyd_alerts_denied_total       counter  of them, denied opens
//   decoyd_responses_total{action,outcome}  counter  responses taken (done or failed)
//   decoyd_touches_lost_total        counter  touches lost to a full queue (each said in a line)
//   decoyd_kernel_queue_overflows_total counter  kernel event queue overflows
//   decoyd_lines_dropped_total       counter  alert lines dropped by the output (each said)
//   decoyd_alert_queue_depth         gauge    alert lines waiting to be written
//   decoyd_alert_queue_depth_max     gauge    the most that ever waited at once
// The file is replaced whole (written aside, then renamed; mode 0644), so a
// collector never reads half of it.
//
// Ownership: borrows nothing past each call. Thread safety: none; used on
// the daemon's thread (Count from the alert listener, Write between runs).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "hosts/decoyd/alerts/alert.h"
#include "hosts/decoyd/alerts/alert_output.h"
#include "hosts/decoyd/daemon/daemon.h"

namespace Decoyd {

class MetricsFile {
 public:
  explicit MetricsFile(std::string filePath) : path(std::move(filePath)) {}

  // Counts one alert line the daemon wrote.
  void Count(const Alert& alert);
  // The whole text, from what was counted and the daemon's and output's
  // figures now.
  std::string Text(const Daemon& daemon, const AlertOutput& output) const;
  // Replaces the file with Text. False with `why` set when it cannot.
  bool Write(const Daemon& daemon, const AlertOutput& output, std::string& why) const;

 private:
  std::string path;
  uint64_t alerts = 0;
  uint64_t denied = 0;
  // (action, outcome) -> count
  std::map<std::pair<std::string, std::string>, uint64_t> responses;
};

}  // namespace Decoyd
