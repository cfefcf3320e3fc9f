// One run of the simulated ransomware against decoys that are planted and
// watched: the walk starts, the first alert stops it (decoyd's own response
// where one was asked for and worked; else SIGKILL, as a response would),
// and the files it rewrote are counted, the decoys left out. The demo
// shows one run; the rules benchmark repeats it over many trees and orders.
//
// Thread safety: one thread, the one that runs the daemon.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "hosts/decoyd/daemon/daemon.h"
#include "hosts/decoyd/demo/ransomware_simulator.h"

namespace Decoyd {

struct TrialOutcome {
  bool alerted = false;
  std::string alertedDecoy;  // the decoy whose touch raised the first alert
  size_t before = 0;         // user files rewritten before that touch
  size_t after = 0;          // user files rewritten while the alert was on its way
  // What decoyd's response did at the first alert; empty without --respond.
  std::optional<ResponseResult> response;
  bool stopped = false;  // the response left the walker stopped (state T)
  // True when decoyd's own response stopped or ended the walk.
  bool Responded() const { return response && response->done; }
};

// Walks `root` in `order` with `daemon` watching, until the first alert, the
// end of the walk or a signal on `stopSignals`; `decoys` (native paths) are
// not counted as user files. `started` is told the walker's pid once it
// runs. The daemon is finished afterwards. False when the walk cannot start.
bool RunRansomwareTrial(Daemon& daemon, int stopSignals, const std::string& root, WalkOrder order,
                        const std::set<std::string>& decoys,
                        const std::function<void(pid_t)>& started, TrialOutcome& outcome,
                        std::string& error);

}  // namespace Decoyd
