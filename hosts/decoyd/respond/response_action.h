// ResponseAction: what decoyd does to a process that touched a decoy
// (--respond). A plain enumeration with its command-line names.
#pragma once

#include <optional>
#include <string_view>

namespace Decoyd {

enum class ResponseAction {
  kNone,    // only alert
  kStop,    // SIGSTOP the process, so that a person can inspect it
  kKill,    // SIGKILL the process
  kFreeze,  // freeze the process's own cgroup (cgroup v2), helpers and children too
};

// "none", "stop", "kill", "freeze".
std::string_view ResponseActionName(ResponseAction action);
// The action a name stands for; empty for an unknown name.
std::optional<ResponseAction> ParseResponseAction(std::string_view name);

}  // namespace Decoyd
