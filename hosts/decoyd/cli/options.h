// Command line of decoyd: the subcommand and every flag, parsed once at start.
//
// Parsing never exits and never prints: it answers false with a message that
// the caller prints. Paths are kept as given; empty means "use the default".
// Thread safety: a plain value, read-only after parsing.
//
// Every flag is one row of the table `kFlags` in options.cpp, which drives
// the parser, the check that the command takes the flag and --help alike: a
// new flag is its member in `Options` and its row there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hosts/decoyd/alerts/alert_throttle.h"
#include "hosts/decoyd/respond/response_action.h"

namespace Decoyd {

enum class Command { kRun, kStatus, kClean, kDemo, kResume, kHelp, kVersion };

// Which kernel interface feeds file events.
enum class SourceChoice { kAuto, kFanotify, kInotify };

struct Options {
  Command command = Command::kRun;
  std::string modulePath;    // --module
  std::string driveRoot;     // --drive-root (root of drive C:)
  std::string dataFolder;    // --data-dir
  std::string profileRoot;   // --profile-root
  std::string rulesFile;     // --rules: installed as C:\.decoyRules before configuring
  uint8_t plantingMode = 1;  // --mode
  SourceChoice source = SourceChoice::kAuto;       // --source
  bool block = false;                              // --block
  bool keep = false;                               // --keep
  uint32_t windowMilliseconds = 10000;             // --window (seconds on the command line)
  uint32_t alertCap = AlertThrottle::kDefaultCap;  // --alert-cap: per user and executable a minute
  std::vector<std::string> ignoredExecutables;     // --ignore-exe, repeatable
  std::vector<uid_t> ignoredUids;                  // --ignore-uid, repeatable
  std::vector<std::string> ignoredUnits;           // --ignore-unit, repeatable ("NAME.service")
  ResponseAction respond = ResponseAction::kNone;  // --respond
  bool respondOnRead = false;                      // --respond-on-read
  bool heal = false;                               // --heal
  std::string alertFile;                           // --alert-file
  bool journal = false;                            // --journal
  std::string metricsFile;                         // --metrics-file
  uint32_t logLevel = 3;                           // -v: 1, default 3, -q: 5
  bool json = false;                               // status --json
  bool haveSeed = false;                           // --seed
  uint32_t seed = 0;
  // demo only
  std::string sandbox;       // --sandbox
  bool reverseWalk = false;  // --reverse
  // resume only
  std::string resumeTarget;  // the incident id (inc-...) or pid to resume
};

// Fills `options` from the arguments after the program name. False with
// `error` set on an unknown flag, a missing or bad value, or a flag that the
// command does not take.
bool ParseOptions(int argc, const char* const* argv, Options& options, std::string& error);

// The text of --help.
std::string UsageText();

}  // namespace Decoyd
