#include "hosts/decoyd/events/process_details.h"

#include <pwd.h>

#include <cerrno>
#include <charconv>
#include <string_view>

#include "hosts/decoyd/events/process_facts.h"

namespace Decoyd {
namespace {

// The numbers on the line "`key`:" of a /proc/PID/status text, at most
// `count` of them; fewer when the line is missing or holds fewer.
std::vector<unsigned long long> StatusNumbers(std::string_view status, std::string_view key,
                                              size_t count) {
  std::vector<unsigned long long> numbers;
  for (size_t at = 0; at < status.size();) {
    const size_t end = std::min(status.find('\n', at), status.size());
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') continue;
    line.remove_prefix(key.size() + 1);
    while (numbers.size() < count) {
      const size_t digits = line.find_first_not_of(" \t");
      if (digits == std::string_view::npos) break;
      line.remove_prefix(digits);
      unsigned long long value = 0;
      const auto [stop, code] = std::from_chars(line.data(), line.data() + line.size(), value);
      if (code != std::errc()) break;
      numbers.push_back(value);
      line.remove_prefix(static_cast<size_t>(stop - line.data()));
    }
    break;
  }
  return numbers;
}

}  // namespace

std::vector<std::string> SplitArguments(std::string_view text) {
  std::vector<std::string> args;
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\0', at), text.size());
    args.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return args;
}

bool ReadProcessDetails(const ProcessFolder& folder, std::string_view status,
                        ProcessDetails& details) {
  details = ProcessDetails();
  const std::optional<std::array<uid_t, 4>> users = ParseStatusUids(status);
  const std::vector<unsigned long long> parent = StatusNumbers(status, "PPid", 1);
  if (!users || parent.size() != 1) return false;
  details.userId = (*users)[1];
  details.parentPid = static_cast<pid_t>(parent[0]);
  // One byte more than is kept tells whether argv was longer.
  std::string arguments;
  if (folder.Read("cmdline", kMaxArgumentBytes + 1, arguments) && !arguments.empty()) {
    details.argsTruncated = arguments.size() > kMaxArgumentBytes;
    details.args = SplitArguments(std::string_view(arguments).substr(0, kMaxArgumentBytes));
  }
  details.known = true;
  return true;
}

bool ReadProcessDetails(pid_t pid, int pidfd, ProcessDetails& details) {
  const ProcessFolder folder(pid);
  std::string status;
  ProcessDetails read;
  if (!ReadStatus(folder, status) || !ReadProcessDetails(folder, status, read) ||
      (pidfd >= 0 && !ProcessLives(pidfd))) {
    details = ProcessDetails();
    return false;
  }
  details = std::move(read);
  return true;
}

const std::string& UserNames::Of(uid_t userId) {
  const auto known = names.find(userId);
  if (known != names.end()) return known->second;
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
