#include "hosts/decoyd/respond/touch_policy.h"

namespace Decoyd {

TouchPolicy::TouchPolicy(Exclusions excluded, ResponseAction respond)
    : exclusions(std::move(excluded)), responder(respond) {}

TouchPolicy::Verdict TouchPolicy::Decide(const FileEvent& event) {
  Verdict verdict;
  // A program is trusted only once its executable is known to be the
  // touching process's own.
  // The facts come from the event's own pidfd-checked /proc folder, never
  // from the pid read again.
  if (exclusions.Excludes(event.executableConfirmed ? event.executable : "",
                          event.facts ? &*event.facts : nullptr)) {
    verdict.excluded = true;
    return verdict;
  }
  if (responder.Requested() != ResponseAction::kNone) {
    const std::lock_guard<std::mutex> lock(mutex);
    verdict.response = responder.Respond(event.pid);
  }
  return verdict;
}

}  // namespace Decoyd
