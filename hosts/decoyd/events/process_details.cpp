#include "hosts/decoyd/events/process_details.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "hosts/decoyd/base/descriptor.h"
#include "hosts/decoyd/events/process_facts.h"

namespace Decoyd {
namespace {

// Reads at most `room` bytes of the file `name` in the folder `folder`.
// The length read, or -1 when it cannot be read.
ssize_t ReadBounded(int folder, const char* name, char* buffer, size_t room) {
  const Descriptor file(openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (file.Get() < 0) return -1;
  size_t length = 0;
  while (length < room) {
    const ssize_t step = read(file.Get(), buffer + length, room - length);
    if (step < 0 && errno == EINTR) continue;
    if (step < 0) return -1;
    if (step == 0) break;
    length += static_cast<size_t>(step);
  }
  return static_cast<ssize_t>(length);
}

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

// Signal 0 only asks; a process this one may not signal still lives.
bool ProcessLives(int pidfd) {
  return syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 || errno == EPERM;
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

bool ReadProcessDetails(pid_t pid, int pidfd, ProcessDetails& details) {
  details = ProcessDetails();
  if (pid <= 0) return false;
  const Descriptor folder(
      open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.Get() < 0) return false;

  char status[4096];
  const ssize_t statusLength = ReadBounded(folder.Get(), "status", status, sizeof status);
  if (statusLength <= 0) return false;
  const std::string_view statusText(status, static_cast<size_t>(statusLength));
  const std::optional<std::array<uid_t, 4>> users = ParseStatusUids(statusText);
  const std::vector<unsigned long long> parent = StatusNumbers(statusText, "PPid", 1);
  if (!users || parent.size() != 1) return false;
  details.userId = (*users)[1];
  details.parentPid = static_cast<pid_t>(parent[0]);

  // One byte more than is kept tells whether argv was longer.
  char arguments[kMaxArgumentBytes + 1];
  const ssize_t argumentLength = ReadBounded(folder.Get(), "cmdline", arguments, sizeof arguments);
  if (argumentLength > 0) {
    details.argsTruncated = static_cast<size_t>(argumentLength) > kMaxArgumentBytes;
    details.args = SplitArguments(
        std::string_view(arguments, details.argsTruncated ? kMaxArgumentBytes
                                                          : static_cast<size_t>(argumentLength)));
  }
  if (pidfd >= 0 && !ProcessLives(pidfd)) {
    details = ProcessDetails();
    return false;
  }
  details.known = true;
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
