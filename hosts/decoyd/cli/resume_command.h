// decoyd resume PID: lets a process that the response stopped go on, or
// thaws the cgroup it froze, and logs what was done as one JSON line (the
// alert lines' field names) on standard output and, with --alert-file, at
// the end of that file, so that the alert log shows the whole incident.
// Answers the exit status: 0 resumed, 1 nothing to resume or it failed,
// 2 the alert file cannot be opened.
//
// Thread safety: called once, from the main thread.
#pragma once

#include <string>

#include "hosts/decoyd/cli/options.h"
#include "hosts/decoyd/respond/response.h"

namespace Decoyd {

int ResumeProcess(const Options& options);

// The log line of a resume of `pid` (running `executable`, empty when
// unknown), ending in '\n'.
std::string FormatResumeLine(pid_t pid, const std::string& executable, const ResumeResult& result);

}  // namespace Decoyd
