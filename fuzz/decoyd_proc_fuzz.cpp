// libFuzzer target: decoyd's parsers of the /proc texts of processes that
// touch decoys (hosts/decoyd/events/process_facts.h, process_details.h).
// A process controls its own name and arguments, so these texts are
// attacker input. The first byte picks the parser: 0 stat, 1 status,
// 2 cgroup, 3 cmdline; the rest is the text.
//
// Besides not crashing, it checks what callers rely on: a parsed stat has
// a state letter, the service unit of a cgroup path is a part of that path,
// and split arguments hold no NUL.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hosts/decoyd/events/process_details.h"
#include "hosts/decoyd/events/process_facts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      char state = 0;
      uint64_t startTime = 0;
      if (Decoyd::ParseStat(text, state, startTime) && state == 0) std::abort();
      break;
    }
    case 1: {
      // Ids come only from a text with a parent's line.
      const auto ids = Decoyd::ParseStatusIds(text);
      if (ids && text.find("PPid:") == std::string_view::npos) std::abort();
      break;
    }
    case 2: {
      const std::string path = Decoyd::ParseCgroupPath(text);
      const std::string unit = Decoyd::ServiceUnitOf(path);
      if (!unit.empty() && path.find(unit) == std::string::npos) std::abort();
      Decoyd::CgroupContains(path, text);
      break;
    }
    default:
      for (const std::string& argument : Decoyd::SplitArguments(text)) {
        if (argument.find('\0') != std::string::npos) std::abort();
      }
      break;
  }
  return 0;
}
