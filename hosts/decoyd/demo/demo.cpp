// decoyd demo: plants into a sandbox, lets a simulated ransomware loose on
// the sandbox's user folders and shows the alert that stops it: with
// --respond, decoyd's own response; without it, the demo's, at the first
// alert.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "hosts/decoyd/demo/demo.h"

#include "hosts/decoyd/base/descriptor.h"
#include "hosts/decoyd/cli/commands.h"
#include "hosts/decoyd/cli/host_setup.h"
#include "hosts/decoyd/demo/demo_sandbox.h"
#include "hosts/decoyd/demo/example_rules.h"
#include "hosts/decoyd/demo/ransomware_trial.h"
#include "hosts/decoyd/hosting/registry_view.h"
#include "qmt/platform.h"

namespace Decoyd {
namespace {

// The slash added to the root keeps siblings apart: with root /tmp/a, /tmp/a/c becomes c, while
// /tmp/ab/c is printed whole.
std::string Relative(const std::string& path, const std::string& root) {
  return path.starts_with(root + "/") ? path.substr(root.size() + 1) : path;
}

// Fills `decoys` as it prints, because RunDemo hands the set to the trial, which leaves those
// paths out of its user file counts.
void PrintDecoys(const DemoSandbox& sandbox, std::set<std::string>& decoys) {
  std::vector<RegisteredFolder> folders;
  std::string error;
  if (!ReadRegistry(folders, error)) {
    std::printf("  (%s)\n", error.c_str());
    return;
  }
  for (const RegisteredFolder& folder : folders) {
    for (const RegisteredDecoy& decoy : folder.decoys) {
      decoys.insert(decoy.nativePath);
      std::printf("  %s\n", Relative(decoy.nativePath, sandbox.Root()).c_str());
    }
  }
  std::printf("%zu decoys in %zu folders\n", decoys.size(), folders.size());
}

}  // namespace

int RunDemo(const Options& given) {
  // A copy, since the sandbox paths below replace the caller's.
  Options options = given;
  ModuleHost::InstallLogging(options.logLevel);
  DemoSandbox sandbox;
  std::string error;
  if (!sandbox.Create(options.sandbox, error)) {
    std::fprintf(stderr, "decoyd: %s\n", error.c_str());
    return kExitBadInput;
  }
  std::printf("decoyd demo: sandbox %s\n", sandbox.Root().c_str());
  std::printf("  drive C: %s, two profiles with %zu ordinary files\n",
              Relative(sandbox.Drive(), sandbox.Root()).c_str(), sandbox.UserFiles().size());

  // The sandbox stands in for the whole machine, and its first profile for
  // the person logged in.
  options.driveRoot = sandbox.Drive();
  options.dataFolder = sandbox.DataFolder();
  options.profileRoot = sandbox.ProfileRoot();
  // The three sandbox paths must be in `options` by now, or this call would get the caller's own.
  ApplyPlatformSettings(options);
  Korvane::Platform::SetUserName(DemoSandbox::CurrentUser());
  if (options.rulesFile.empty()) {
    // The temporary stream closes at the end of this statement, so the rules are written out
    // before PlantAndWatch runs.
    std::ofstream(sandbox.RulesFile()) << kExampleRules;
    std::printf("  rules: the example rules (examples/decoy-rules.json)\n");
  } else {
    std::printf("  rules: %s\n", options.rulesFile.c_str());
  }

  const Descriptor stopSignalsOwned(StopSignalDescriptor());
  const int stopSignals = stopSignalsOwned.Get();
  // `host` and `output` are declared before the daemon, so they are destroyed after it.
  ModuleHost host;
  AlertOutput output;
  int status = 0;
  std::unique_ptr<Daemon> daemon = PlantAndWatch(options, host, output, error, status);
  if (!daemon) {
    std::fprintf(stderr, "decoyd: %s\n", error.c_str());
    sandbox.Remove();
    return status;
  }
  std::printf("\nplanted, watching %zu folders with %s:\n", daemon->FoldersWatched(),
              daemon->SourceName());
  std::set<std::string> decoys;
  PrintDecoys(sandbox, decoys);

  const WalkOrder order = options.reverseWalk ? WalkOrder::kReverse : WalkOrder::kName;
  TrialOutcome outcome;
  const auto started = [&](pid_t walker) {
    std::printf("\nsimulated ransomware (pid %d) walks %s in %s name order; first alert:\n",
                static_cast<int>(walker), Relative(sandbox.ProfileRoot(), sandbox.Root()).c_str(),
                options.reverseWalk ? "reverse" : "ascending");
    // Stdout is fully buffered when it goes to a pipe or file; the flush shows this line while the
    // walk, already started, still runs.
    std::fflush(stdout);
  };
  // False means that the walk could not start. A walk that ends without an alert still answers
  // true, with `alerted` left false.
  if (!RunRansomwareTrial(*daemon, stopSignals, sandbox.ProfileRoot(), order, decoys, started,
                          outcome, error)) {
    std::fprintf(stderr, "decoyd: %s\n", error.c_str());
    host.Shutdown();
    sandbox.Remove();
    return kExitFailure;
  }
  std::printf("\n");
  // Three endings follow: decoyd's response worked, an alert came but the trial had to kill the
  // walk itself, or no alert came.
  if (outcome.Responded()) {
    std::printf("stopped at %s by decoyd's response: %s%s\n",
                Relative(outcome.alertedDecoy, sandbox.Root()).c_str(),
                outcome.response->detail.c_str(), outcome.stopped ? " (state T)" : "");
    // Both counts are added because the walk ran on until the response took hold: 3 files before
    // the touch and 1 after it print as 4.
    std::printf("user files rewritten before the response stopped it: %zu\n",
                outcome.before + outcome.after);
  } else if (outcome.alerted) {
    // Reached with a response when one was tried but its `done` is false; without --respond there
    // is none to print.
    if (outcome.response) {
      std::printf("%s; the demo stops the walk itself\n", outcome.response->detail.c_str());
    }
    std::printf("stopped at %s\n", Relative(outcome.alertedDecoy, sandbox.Root()).c_str());
    std::printf("user files rewritten before the first alert: %zu\n", outcome.before);
    std::printf("user files rewritten while the alert was on its way: %zu\n", outcome.after);
  } else {
    // Without an alert the count never moves past a touched decoy, so every user file is in
    // `before`.
    std::printf("no alert: the simulated ransomware rewrote all %zu user files\n", outcome.before);
  }
  std::fflush(stdout);

  // Runs while the sandbox still exists, since the data folder and drive root in `options` lie
  // inside it.
  EndModule(options, host);
  if (!options.keep) {
    sandbox.Remove();
    std::printf("decoys removed and sandbox deleted\n");
  }
  // A trial without an alert counts as a failure, so a script can tell it from the exit status.
  return outcome.alerted ? 0 : kExitFailure;
}

}  // namespace Decoyd
