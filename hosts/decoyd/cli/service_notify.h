// Readiness for the service manager: when decoyd runs as a systemd service
// of Type=notify, the manager counts it as started only once it says so
// (after the decoys are planted and watched), so that units ordered after it
// start against a protected machine. Outside systemd (no NOTIFY_SOCKET) the
// call does nothing.
//
// Thread safety: may be called from any thread; it keeps no state.
#pragma once

#include <string>

namespace Decoyd {

// Tells the service manager that decoyd is ready (again, after a reload),
// with `status` as the line `systemctl status` shows.
void NotifyReady(const std::string& status);

}  // namespace Decoyd
