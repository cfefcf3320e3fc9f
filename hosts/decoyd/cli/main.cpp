// decoyd: a host that runs the decoy module on a Linux machine.
#include <signal.h>

#include <cstdio>

#include "hosts/decoyd/base/diagnostics.h"
#include "hosts/decoyd/cli/commands.h"
#include "hosts/decoyd/cli/options.h"
#include "hosts/decoyd/cli/resume_command.h"
#include "hosts/decoyd/demo/demo.h"

// Hands the parsed options to one command, whose return value becomes the exit status; flags that
// do not parse end with kExitBadInput before any command starts.
int main(int argc, char** argv) {
  Decoyd::Options options;
  std::string error;
  if (!Decoyd::ParseOptions(argc - 1, argv + 1, options, error)) {
    Decoyd::Diagnose(Decoyd::Priority::kError, error + " (see decoyd --help)");
    return Decoyd::kExitBadInput;
  }
  // SIGINT and SIGTERM are read from a signal descriptor by the event loop.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Blocked before any command runs: threads started later inherit the mask, and a signal that
  // comes before the loop reads its descriptor stays pending instead of ending the process.
  sigprocmask(SIG_BLOCK, &stopSignals, nullptr);

  switch (options.command) {
    case Decoyd::Command::kHelp:
      std::fputs(Decoyd::UsageText().c_str(), stdout);
      return 0;
    case Decoyd::Command::kVersion:
      std::printf("decoyd %s\n", DECOYD_VERSION);
      return 0;
    case Decoyd::Command::kStatus:
      return Decoyd::ShowStatus(options);
    case Decoyd::Command::kClean:
      return Decoyd::CleanDecoys(options);
    case Decoyd::Command::kDemo:
      return Decoyd::RunDemo(options);
    case Decoyd::Command::kResume:
      return Decoyd::ResumeProcess(options);
    // Running the daemon is the one command that leaves the switch; the others return inside it.
    case Decoyd::Command::kRun:
      break;
  }
  return Decoyd::RunDaemon(options);
}
