#include "hosts/decoyd/respond/touch_policy.h"

namespace Decoyd {

TouchPolicy::TouchPolicy(Exclusions excluded, ResponseAction respond)
    : exclusions(std::move(excluded)), responder(respond) {}

TouchPolicy::Verdict TouchPolicy::Decide(const FileEvent& event) {
  Verdict verdict;
  // A program is trusted only once its executable is known to be the
  // touching process's own.
  if (exclusions.Excludes(event.pid, event.executableConfirmed ? event.executable : "")) {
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
