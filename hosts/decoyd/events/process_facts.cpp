#include "hosts/decoyd/events/process_facts.h"

#include <cctype>
#include <charconv>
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

}  // namespace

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

bool ReadStatus(const ProcessFolder& folder, std::string& status) {
  return folder.Read("status", kMaxProcFileBytes, status);
}

bool ReadProcessFacts(const ProcessFolder& folder, std::string_view status, ProcessFacts& facts) {
  std::string stat;
  std::string cgroup;
  const auto uids = ParseStatusUids(status);
  if (!uids || !folder.Read("stat", kMaxProcFileBytes, stat) ||
      !ParseStat(stat, facts.state, facts.startTime)) {
    return false;
  }
  facts.pid = folder.Pid();
  facts.uids = *uids;
  facts.cgroup = folder.Read("cgroup", kMaxProcFileBytes, cgroup) ? ParseCgroupPath(cgroup) : "";
  facts.unit = ServiceUnitOf(facts.cgroup);
  return true;
}

bool ReadProcessFacts(pid_t pid, ProcessFacts& facts, int pidfd) {
  const ProcessFolder folder(pid);
  std::string status;
  ProcessFacts read;
  if (!ReadStatus(folder, status) || !ReadProcessFacts(folder, status, read) ||
      (pidfd >= 0 && !ProcessLives(pidfd))) {
    return false;
  }
  facts = std::move(read);
  return true;
}

}  // namespace Decoyd
