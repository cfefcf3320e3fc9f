// Exclusions: the processes whose touches of decoys are not alerts and
// never get a response: by program (--ignore-exe), by user (--ignore-uid)
// and by system service (--ignore-unit). Each is a hole an attacker can aim
// for, so each rule is narrow: a user is excluded only when every one of
// the process's user ids is hers, a service only by the unit the system
// manager runs it in (see ServiceUnitOf).
//
// A plain value, read-only after construction; Excludes reads nothing: the
// caller brings the process's facts, read through its pidfd-checked folder.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "hosts/decoyd/events/process_facts.h"

namespace Decoyd {

class Exclusions {
 public:
  Exclusions() = default;
  // `executables` canonical paths; `units` service names ("backup.service").
  Exclusions(std::vector<std::string> executables, std::vector<uid_t> uids,
             std::vector<std::string> units);

  // Whether the process running `executable` with `facts` is excluded. An
  // unknown process (`facts` null: gone before its facts could be read) is
  // excluded only by its executable; an empty `executable` matches no rule.
  bool Excludes(const std::string& executable, const ProcessFacts* facts) const;

 private:
  std::vector<std::string> executables;
  std::vector<uid_t> uids;
  std::vector<std::string> units;
};

}  // namespace Decoyd
