/*
 * Decides whether a process is excluded by trying executable, user and unit rules in turn; one
 * match is enough.
 */
#include "hosts/decoyd/respond/exclusions.h"

#include <algorithm>

namespace Decoyd {

Exclusions::Exclusions(std::vector<std::string> ignoredExecutables, std::vector<uid_t> ignoredUids,
                       std::vector<std::string> ignoredUnits)
    : executables(std::move(ignoredExecutables)),
      uids(std::move(ignoredUids)),
      units(std::move(ignoredUnits)) {}

bool Exclusions::Excludes(const std::string& executable, const ProcessFacts* facts) const {
  if (!executable.empty() &&
      std::find(executables.begin(), executables.end(), executable) != executables.end()) {
    return true;
  }
  // The rules below need the facts, so without them only the executable could match.
  if (facts == nullptr) return false;
  for (uid_t uid : uids) {
    if (std::ranges::all_of(facts->uids, [uid](uid_t id) { return id == uid; })) return true;
  }
  // An empty unit means no service and must match nothing.
  return !facts->unit.empty() && std::find(units.begin(), units.end(), facts->unit) != units.end();
}

}  // namespace Decoyd
