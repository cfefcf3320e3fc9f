// The commands of decoyd; each answers the process exit status (0 success,
// 1 a failure while running, 2 bad input found before anything changed) and
// prints its messages itself.
//
// Thread safety: called once, from the main thread, with SIGINT and SIGTERM
// blocked (they are read from a signal descriptor); `RunDaemon` blocks and
// reads SIGHUP, its request to apply the rules again, the same way.
#pragma once

#include <memory>
#include <string>

#include "hosts/decoyd/alerts/alert_output.h"
#include "hosts/decoyd/cli/options.h"
#include "hosts/decoyd/daemon/daemon.h"
#include "hosts/decoyd/hosting/module_host.h"

namespace Decoyd {

inline constexpr int kExitFailure = 1;
inline constexpr int kExitBadInput = 2;

int RunDaemon(const Options& options);
int ShowStatus(const Options& options);
int CleanDecoys(const Options& options);

// The shared start of `run` and `demo`: checks the data folder, the rules
// (installing --rules), the module library, the event source and the alert
// file; then starts and configures the module and watches what it planted.
// On failure `error` is set, `exitStatus` says how bad, and nothing is left
// planted by this call.
std::unique_ptr<Daemon> PlantAndWatch(const Options& options, ModuleHost& host, AlertOutput& output,
                                      std::string& error, int& exitStatus);

// Ends the module as the options ask: removes every decoy (and empties the
// registry) or, with --keep, leaves them.
void EndModule(const Options& options, ModuleHost& host);

// Blocks SIGINT and SIGTERM and answers a descriptor that becomes readable
// when one arrives.
int StopSignalDescriptor();

}  // namespace Decoyd
