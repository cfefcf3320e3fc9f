#include "hosts/decoyd/demo/ransomware_trial.h"

#include <vector>

namespace Decoyd {

bool RunRansomwareTrial(Daemon& daemon, int stopSignals, const std::string& root, WalkOrder order,
                        const std::set<std::string>& decoys,
                        const std::function<void(pid_t)>& started, TrialOutcome& outcome,
                        std::string& error) {
  outcome = TrialOutcome();
  RansomwareSimulator simulator;
  if (!simulator.Start(root, order, error)) {
    daemon.StopWatching();
    return false;
  }
  if (started) started(simulator.Pid());
  daemon.SetAlertListener([&](const Alert& alert) {
    // A read of a decoy calls for no response; the walk's write comes next.
    if (outcome.alerted || (alert.response && alert.response->notCalledFor)) return;
    outcome.alerted = true;
    outcome.alertedDecoy = alert.event.path;
    outcome.response = alert.response;
    // Without a response of decoyd's own (none asked for, or impossible with
    // this event source), the trial stops the walk as a response would.
    if (!outcome.Responded()) simulator.Kill();
    daemon.RequestStop();
  });
  daemon.Run({stopSignals, simulator.ExitDescriptor()});
  outcome.stopped = outcome.Responded() && simulator.AwaitStopped(1000);
  simulator.Kill();
  const std::vector<RansomwareSimulator::Rewritten> rewritten = simulator.Collect();
  daemon.StopWatching();
  daemon.SetAlertListener(nullptr);

  // The files the walk finished before the touch that raised the alert, and
  // those it finished while the alert was on its way to the response (the
  // touched decoy itself may not be finished: the walk can be stopped on it).
  bool pastTouch = false;
  for (const RansomwareSimulator::Rewritten& file : rewritten) {
    if (outcome.alerted && file.path == outcome.alertedDecoy) pastTouch = true;
    if (decoys.count(file.path) != 0) continue;
    ++(pastTouch ? outcome.after : outcome.before);
  }
  return true;
}

}  // namespace Decoyd
