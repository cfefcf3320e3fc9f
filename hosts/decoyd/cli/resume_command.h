// decoyd resume INCIDENT|PID: lets the job the response stopped or froze
// go on (every process of the incident, named by its id or by the pid of
// one of its processes; a process in no incident alone), and logs what was done as one JSON line
// (the alert lines' field names) on standard output and, with --alert-file, at the end of that
// file, so that the alert log shows the whole incident. Answers the exit status: 0 resumed, 1
// nothing to resume or it failed, 2 the alert file cannot be opened.
//
// Thread safety: called once, from the main thread.
#pragma once

#include <string>

#include "hosts/decoyd/cli/options.h"
#include "hosts/decoyd/respond/response.h"

namespace Decoyd {

int ResumeProcess(const Options& options);

// The log line of a resume of `target` (as given on the command line),
// ending in '\n'.
std::string FormatResumeLine(const std::string& target, const ResumeResult& result);

}  // namespace Decoyd
