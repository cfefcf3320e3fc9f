// Alert: one reported touch of a decoy, and its JSON line.
//
// The line uses the field names and types of the Elastic Common Schema
// (version kEcsVersion), nested as objects, so that log shippers and SIEMs
// take it as it is: "@timestamp" (RFC 3339, UTC, microseconds), "message",
// "ecs" (version), "host" (name), "event" (kind "alert", id, dataset
// kDatasetAlert, severity, category ["file"], type [access|change|deletion],
// action, outcome when a touch was denied; a denied open is category
// ["file", "intrusion_detection"], type ["access", "denied"]), "file" (path, directory, name,
// extension), "process" (pid, executable, name, args, args_count, parent.pid; only what is known),
// "user" (id, name: the process's effective user, from the kernel), and our
// own "decoy" object (the module's event kind, the touch count, the event
// source, whether the process and its executable are known, and "real_path"
// when the kernel saw the decoy at another path than the registered one in
// file.path). doc/decoyd.md lists every field. Every line is valid UTF-8:
// bytes of a path, executable or argument that are not are escaped
// reversibly (U+DC00 plus the byte, as "\udcff").
// With a response, "decoy.response": the action done or tried, whether it
// worked, whether it was taken at an earlier touch, and what happened; and
// "event.outcome" tells whether it worked: "success", "failure", or
// "unknown" where the source does not name the process.
// A plain value; formatting is a pure function but for event.id, which is
// new for every line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hosts/decoyd/events/file_event.h"
#include "hosts/decoyd/respond/response.h"

namespace Decoyd {

// Why an alert stands for touches that were not written one by one: more
// alerts of one user, or of one executable, than the cap lets through in a
// minute (AlertThrottle).
enum class CapKind { kNone, kUser, kExecutable };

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
  // Found by checking the decoy again after events were lost, not reported
  // by the kernel: the process is not known.
  bool foundByCheck = false;
  // What --respond did to the process; empty without --respond.
  std::optional<ResponseResult> response;
  // The name of the user event.process.userId names; empty when unknown.
  std::string userName;
  // When set, the line says that `count` alerts of this alert's user or
  // executable from `start` to `time` were withheld, over the cap `cap`;
  // the rest of the alert is the first of them.
  CapKind cappedBy = CapKind::kNone;
  uint32_t cap = 0;
};

// The version of the Elastic Common Schema whose fields and types the lines
// follow, given in every line as ecs.version.
inline constexpr std::string_view kEcsVersion = "8.17.0";
// event.severity, on a 0-100 scale (higher is worse): reads and opens are
// medium, changes, renames, deletions and denied opens high.
inline constexpr int64_t kSeverityMedium = 47;
inline constexpr int64_t kSeverityHigh = 73;

// An event.id no other line of this host has: a random part drawn once per
// process and a counter. Thread-safe.
std::string NewEventId();

// "2026-12-22T17:33:57.123456Z"
std::string Rfc3339(std::chrono::system_clock::time_point time);

// The alert as one line of JSON, ending in '\n'. A capped alert (cappedBy)
// is event.action "alerts-capped", category ["file"], type ["info"], with
// event.start and end, the user or the executable it counts, and
// decoy.capped (the count), decoy.capped_by ("user" or "executable") and
// decoy.cap.
std::string FormatAlertLine(const Alert& alert);

// The one line that tells an incident of the response whole (event.action
// "incident", event.start and event.end its first and last touch,
// decoy.incident: id, action, touches, the pids acted on, the decoys
// touched, whether it ended), ending in '\n'.
std::string FormatIncidentLine(std::chrono::system_clock::time_point time,
                               const IncidentSummary& incident);

// Alerts about decoyd itself: touches that may have gone unseen.
enum class Loss {
  kKernelQueueOverflow,  // the source's kernel queue overflowed
  kAlertsDropped,        // `count` alerts could not be queued for output
};
// The line for a loss (event.action "events-lost" or "alerts-dropped",
// decoy.dropped the count for the latter), ending in '\n'.
std::string FormatLossLine(std::chrono::system_clock::time_point time, Loss loss, uint64_t count,
                           std::string_view source);

// event.dataset of alert lines (touches, denied opens, losses, capped
// alerts) and of lines about what decoyd did on request (a resume).
inline constexpr std::string_view kDatasetAlert = "decoyd.alert";
inline constexpr std::string_view kDatasetResponse = "decoyd.response";

// A line about something decoyd was asked to do to a process rather than a
// touch (event.kind "event"): it carries the fields every line does
// (@timestamp, message, ecs.version, host.name, event.id) and escapes text
// as alert lines do.
struct ActionLine {
  std::chrono::system_clock::time_point time;
  std::string message;
  std::string category;  // event.category, one ECS category
  std::string type;      // event.type, one type that category allows
  std::string action;    // event.action
  bool success = false;  // event.outcome
  pid_t pid = 0;         // process.pid; 0 leaves "process" out
  std::string executable;
};
std::string FormatActionLine(const ActionLine& line);
// What a resume line adds: decoy.resume_target (as asked),
// decoy.incident.id (when an incident was resumed) and decoy.resumed_pids.
struct ResumeFields {
  std::string target;
  std::string incidentId;
  std::vector<pid_t> resumedPids;
};
std::string FormatActionLine(const ActionLine& line, const ResumeFields& resume);

}  // namespace Decoyd
