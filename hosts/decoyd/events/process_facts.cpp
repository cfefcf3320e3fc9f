#include "hosts/decoyd/events/process_facts.h"

#include <sys/ioctl.h>
#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace Decoyd {
namespace {

// /proc/PID files decoyd reads are small; this bounds a hostile one.
constexpr size_t kMaxProcFileBytes = 64 * 1024;

// The lines of `text`, without their line ends.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

template <typename Number>
bool ParseWhole(std::string_view text, Number& value) {
  const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
  return status == std::errc() && end == text.data() + text.size();
}

// The answer of the PIDFD_GET_INFO request, in its first layout, which
// later kernels keep accepting (they fill what the caller's size holds).
struct PidfdInfo {
  uint64_t mask = 0;
  uint64_t cgroupId = 0;
  uint32_t pid = 0, threadGroup = 0, parent = 0;
  uint32_t realUser = 0, realGroup = 0, effectiveUser = 0, effectiveGroup = 0;
  uint32_t savedUser = 0, savedGroup = 0, fileSystemUser = 0, fileSystemGroup = 0;
  uint32_t spare = 0;
};
static_assert(sizeof(PidfdInfo) == 64);
constexpr uint64_t kPidfdInfoCredentials = 1u << 1;
constexpr uint64_t kPidfdInfoCgroupId = 1u << 2;
constexpr unsigned long kPidfdGetInfo = _IOWR(0xFF, 11, PidfdInfo);

// False once the kernel has said it does not know the request.
std::atomic<bool> pidfdInfoKnown{true};

// The cgroup paths read so far, by cgroup id: the processes touching
// decoys are in few cgroups, and an id names one cgroup for the boot.
class CgroupPaths {
 public:
  std::optional<std::string> Find(uint64_t id) {
    const std::lock_guard<std::mutex> guard(lock);
    const auto found = paths.find(id);
    return found == paths.end() ? std::nullopt : std::optional<std::string>(found->second);
  }
  void Keep(uint64_t id, const std::string& path) {
    const std::lock_guard<std::mutex> guard(lock);
    if (paths.size() >= kMaxPaths) paths.clear();
    paths.emplace(id, path);
  }

 private:
  static constexpr size_t kMaxPaths = 1024;
  std::mutex lock;
  std::unordered_map<uint64_t, std::string> paths;
};

// Whether the unified hierarchy, where the system mounts it, has `path` as
// the cgroup numbered `id` (its folder's inode): never so for a path of the
// older hierarchies, nor for one the process left between the two reads.
bool IsCgroupOfId(const std::string& path, uint64_t id) {
  struct stat folder {};
  return !path.empty() && path.front() == '/' &&
         stat(("/sys/fs/cgroup" + path).c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) &&
         folder.st_ino == id;
}

CgroupPaths& KnownCgroups() {
  static CgroupPaths known;
  return known;
}

}  // namespace

std::optional<ProcessIds> IdsOfPidfd(int pidfd) {
  if (pidfd < 0 || !pidfdInfoKnown.load(std::memory_order_relaxed)) return std::nullopt;
  PidfdInfo info;
  info.mask = kPidfdInfoCredentials | kPidfdInfoCgroupId;
  if (ioctl(pidfd, kPidfdGetInfo, &info) != 0) {
    if (errno == ENOTTY || errno == EINVAL) pidfdInfoKnown.store(false, std::memory_order_relaxed);
    return std::nullopt;
  }
  if ((info.mask & kPidfdInfoCredentials) == 0) return std::nullopt;
  ProcessIds ids;
  ids.uids = {info.realUser, info.effectiveUser, info.savedUser, info.fileSystemUser};
  ids.parent = static_cast<pid_t>(info.parent);
  if (info.mask & kPidfdInfoCgroupId) ids.cgroupId = info.cgroupId;
  return ids;
}

std::optional<ProcessIds> ParseStatusIds(std::string_view status) {
  const std::optional<std::array<uid_t, 4>> uids = ParseStatusUids(status);
  if (!uids) return std::nullopt;
  for (std::string_view line : Lines(status)) {
    if (!line.starts_with("PPid:")) continue;
    line.remove_prefix(5);
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    ProcessIds ids;
    ids.uids = *uids;
    if (!ParseWhole(line, ids.parent)) return std::nullopt;
    return ids;
  }
  return std::nullopt;
}

std::optional<ProcessIds> ReadProcessIds(const ProcessFolder& folder, int pidfd) {
  if (std::optional<ProcessIds> asked = IdsOfPidfd(pidfd)) return asked;
  std::string status;
  if (!folder.Read("status", kMaxProcFileBytes, status)) return std::nullopt;
  return ParseStatusIds(status);
}

std::optional<std::array<uid_t, 4>> ParseStatusUids(std::string_view status) {
  for (std::string_view line : Lines(status)) {
    if (!line.starts_with("Uid:")) continue;
    line.remove_prefix(4);
    std::array<uid_t, 4> uids{};
    for (uid_t& uid : uids) {
      while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
      const size_t end = line.find_first_of("\t ");
      if (!ParseWhole(line.substr(0, end), uid)) return std::nullopt;
      line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    }
    return uids;
  }
  return std::nullopt;
}

std::string ParseCgroupPath(std::string_view cgroupFile) {
  std::string_view named;
  for (std::string_view line : Lines(cgroupFile)) {
    if (line.starts_with("0::")) return std::string(line.substr(3));
    const size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    const std::string_view rest = line.substr(first + 1);
    if (rest.starts_with("name=systemd:")) named = rest.substr(13);
  }
  return std::string(named);
}

std::string ServiceUnitOf(std::string_view cgroupPath) {
  while (!cgroupPath.empty()) {
    while (cgroupPath.starts_with('/')) cgroupPath.remove_prefix(1);
    const size_t end = cgroupPath.find('/');
    const std::string_view component = cgroupPath.substr(0, end);
    if (component.ends_with(".service")) return std::string(component);
    if (end == std::string_view::npos) break;
    cgroupPath.remove_prefix(end);
  }
  return {};
}

bool ParseStat(std::string_view stat, char& state, uint64_t& startTime) {
  // "pid (comm) state ppid ..."; comm may hold ") ", so the last one ends it.
  const size_t commEnd = stat.rfind(')');
  if (commEnd == std::string_view::npos || commEnd + 2 >= stat.size()) return false;
  std::string_view rest = stat.substr(commEnd + 2);
  // Fields from the state on: the state is field 3, the start time field 22.
  for (int field = 3; field <= 22; ++field) {
    const size_t end = rest.find(' ');
    const std::string_view value = rest.substr(0, end);
    if (value.empty()) return false;
    // The state is one letter; anything else is not a stat line.
    if (field == 3 && (value.size() != 1 || !std::isalpha(static_cast<unsigned char>(value[0])))) {
      return false;
    }
    if (field == 3) state = value.front();
    if (field == 22) return ParseWhole(value, startTime);
    if (end == std::string_view::npos) return false;
    rest.remove_prefix(end + 1);
  }
  return false;
}

bool CgroupContains(std::string_view ancestor, std::string_view path) {
  if (ancestor == "/") return true;
  return path == ancestor || (path.starts_with(ancestor) && path[ancestor.size()] == '/');
}

bool ReadProcessFacts(const ProcessFolder& folder, const ProcessIds& ids, ProcessFacts& facts) {
  std::string stat;
  std::string cgroup;
  if (!folder.Read("stat", kMaxProcFileBytes, stat) ||
      !ParseStat(stat, facts.state, facts.startTime)) {
    return false;
  }
  facts.pid = folder.Pid();
  facts.uids = ids.uids;
  std::optional<std::string> known =
      ids.cgroupId != 0 ? KnownCgroups().Find(ids.cgroupId) : std::nullopt;
  if (known) {
    facts.cgroup = std::move(*known);
  } else {
    facts.cgroup = folder.Read("cgroup", kMaxProcFileBytes, cgroup) ? ParseCgroupPath(cgroup) : "";
    if (ids.cgroupId != 0 && IsCgroupOfId(facts.cgroup, ids.cgroupId)) {
      KnownCgroups().Keep(ids.cgroupId, facts.cgroup);
    }
  }
  facts.unit = ServiceUnitOf(facts.cgroup);
  return true;
}

bool ReadProcessFacts(pid_t pid, ProcessFacts& facts, int pidfd) {
  const ProcessFolder folder(pid);
  const std::optional<ProcessIds> ids = ReadProcessIds(folder, pidfd);
  ProcessFacts read;
  if (!ids || !ReadProcessFacts(folder, *ids, read) || (pidfd >= 0 && !ProcessLives(pidfd))) {
    return false;
  }
  facts = std::move(read);
  return true;
}

}  // namespace Decoyd
