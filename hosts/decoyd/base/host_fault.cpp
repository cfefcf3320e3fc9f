#include "hosts/decoyd/base/host_fault.h"

#include "qmt/injected_fault.h"

namespace Decoyd {

bool InjectedHostFault(HostWrite write) {
  using Korvane::Platform::FaultPoint;
  switch (write) {
    case HostWrite::kAlertAppend:
      return Korvane::OS::InjectedFault(FaultPoint::kHostAppend);
    case HostWrite::kReplaceWhole:
      return Korvane::OS::InjectedFault(FaultPoint::kHostReplace);
    case HostWrite::kInstanceLock:
      return Korvane::OS::InjectedFault(FaultPoint::kHostLock);
  }
  return false;
}

}  // namespace Decoyd
