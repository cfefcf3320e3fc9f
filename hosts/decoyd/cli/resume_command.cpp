/*
 * Carries out one resume and reports it twice, as a log line through AlertOutput and as a
 * diagnostic, with the exit status taken from the result. The alert file is opened first, so one
 * that cannot be opened ends the command before any process is resumed.
 */
#include "hosts/decoyd/cli/resume_command.h"

#include <chrono>

#include "hosts/decoyd/alerts/alert.h"
#include "hosts/decoyd/alerts/alert_output.h"
#include "hosts/decoyd/base/diagnostics.h"

namespace Decoyd {

std::string FormatResumeLine(const std::string& target, const ResumeResult& result) {
  // The single pid is filled in when exactly one process was resumed; for none or several it is 0,
  // and the list passed at the end holds them.
  return FormatActionLine({.time = std::chrono::system_clock::now(),
                           .message = (result.done ? "resumed: " : "not resumed: ") + result.detail,
                           .category = "process",
                           .type = "change",
                           .action = "resume",
                           .success = result.done,
                           .pid = result.resumed.size() == 1 ? result.resumed.front() : 0,
                           .executable = {}},
                          {target, result.incidentId, result.resumed});
}

int ResumeProcess(const Options& options) {
  AlertOutput output;
  std::string error;
  if (!options.alertFile.empty() && !output.AppendTo(options.alertFile, error)) {
    Diagnose(Priority::kError, error);
    return 2;
  }
  output.Start();
  const ResumeResult result = Resume(options.resumeTarget);
  output.Write(FormatResumeLine(options.resumeTarget, result));
  output.Stop(std::chrono::seconds(5));
  Diagnose(result.done ? Priority::kInfo : Priority::kError,
           (result.done ? "resumed: " : "") + result.detail);
  return result.done ? 0 : 1;
}

}  // namespace Decoyd
