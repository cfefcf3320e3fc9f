#include "hosts/decoyd/cli/resume_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "hosts/decoyd/alerts/alert.h"
#include "hosts/decoyd/alerts/alert_output.h"
#include "hosts/decoyd/base/diagnostics.h"
#include "hosts/decoyd/base/file_io.h"

namespace Decoyd {
namespace {

std::string ExecutableOf(pid_t pid) {
  return ReadLink(AT_FDCWD, "/proc/" + std::to_string(pid) + "/exe");
}

}  // namespace

std::string FormatResumeLine(pid_t pid, const std::string& executable, const ResumeResult& result) {
  return FormatActionLine({.time = std::chrono::system_clock::now(),
                           .message = (result.done ? "resumed: " : "not resumed: ") + result.detail,
                           .category = "process",
                           .type = "change",
                           .action = "resume",
                           .success = result.done,
                           .pid = pid,
                           .executable = executable});
}

int ResumeProcess(const Options& options) {
  AlertOutput output;
  std::string error;
  if (!options.alertFile.empty() && !output.AppendTo(options.alertFile, error)) {
    Diagnose(Priority::kError, error);
    return 2;
  }
  output.Start();
  const std::string executable = ExecutableOf(options.resumePid);
  const ResumeResult result = Resume(options.resumePid);
  output.Write(FormatResumeLine(options.resumePid, executable, result));
  output.Stop(std::chrono::seconds(5));
  Diagnose(result.done ? Priority::kInfo : Priority::kError,
           (result.done ? "resumed: " : "") + result.detail);
  return result.done ? 0 : 1;
}

}  // namespace Decoyd
