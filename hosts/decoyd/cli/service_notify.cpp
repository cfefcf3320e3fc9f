#include "hosts/decoyd/cli/service_notify.h"

#include <systemd/sd-daemon.h>

namespace Decoyd {

void NotifyReady(const std::string& status) {
  // A failure to reach the manager changes nothing for decoyd itself: the
  // manager then reports the start as timed out, which is where it shows.
  sd_notifyf(0, "READY=1\nSTATUS=%s", status.c_str());
}

}  // namespace Decoyd
