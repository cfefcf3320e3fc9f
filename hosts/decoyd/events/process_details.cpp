/*
 * Turns a process's ids and its cmdline text into one ProcessDetails, and user ids into names.
 * ReadProcessDetails fills a local copy through one folder and asks the pidfd whether the process
 * still lives before handing that copy over, so a failed proof leaves the output reset.
 * ApplyProcessIds resets the whole struct, so it has to run before ReadProcessArguments.
 */
#include "hosts/decoyd/events/process_details.h"

#include <pwd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "hosts/decoyd/events/process_facts.h"

namespace Decoyd {

std::vector<std::string> SplitArguments(std::string_view text) {
  std::vector<std::string> args;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\0', at), text.size());
    args.emplace_back(text.substr(at, end - at));
    // Stepping past the NUL keeps empty arguments yet adds none at the end: "a\0\0b\0" gives "a",
    // "" and "b".
    at = end + 1;
  }
  return args;
}

void ApplyProcessIds(const ProcessIds& ids, ProcessDetails& details) {
  details = ProcessDetails();
  details.userId = ids.uids[1];
  details.parentPid = ids.parent;
  details.known = true;
}

bool ReadProcessArguments(const ProcessFolder& folder, ProcessDetails& details) {
  // One byte more than is kept tells whether argv was longer.
  std::string arguments;
  if (!folder.Read("cmdline", kMaxArgumentBytes + 1, arguments)) return false;
  details.argsTruncated = arguments.size() > kMaxArgumentBytes;
  details.args = SplitArguments(std::string_view(arguments).substr(0, kMaxArgumentBytes));
  return true;
}

bool ReadProcessDetails(pid_t pid, int pidfd, ProcessDetails& details) {
  const ProcessFolder folder(pid);
  const std::optional<ProcessIds> ids = ReadProcessIds(folder, pidfd);
  ProcessDetails read;
  if (ids) {
    ApplyProcessIds(*ids, read);
    // The result is ignored on purpose of the flow: ids without arguments still count as known.
    ReadProcessArguments(folder, read);
  }
  if (!ids || (pidfd >= 0 && !ProcessLives(pidfd))) {
    details = ProcessDetails();
    return false;
  }
  details = std::move(read);
  return true;
}

const std::string& UserNames::Of(uid_t userId) {
  const auto known = names.find(userId);
  if (known != names.end()) return known->second;
  // Clearing invalidates the references returned earlier, so a caller must not hold one across
  // calls.
  if (names.size() >= kMaxEntries) names.clear();
  std::string name;
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  while (getpwuid_r(userId, &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found != nullptr && found->pw_name != nullptr) name = found->pw_name;
  return names.emplace(userId, std::move(name)).first->second;
}

}  // namespace Decoyd
