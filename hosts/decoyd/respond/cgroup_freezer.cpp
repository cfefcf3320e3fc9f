/*
 * Finds the cgroup2 mount point in the mount table, and writes or reads the "cgroup.freeze" file
 * of one cgroup below it. A caller passes the mount found by Cgroup2Mount to the other two
 * functions; nothing is cached between calls.
 */
#include "hosts/decoyd/respond/cgroup_freezer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "hosts/decoyd/base/descriptor.h"

namespace Decoyd {
namespace {

// The root path adds nothing, since "/" would give a double slash before the file name.
std::string FreezeFile(const std::string& mount, const std::string& path) {
  return mount + (path == "/" ? std::string() : path) + "/cgroup.freeze";
}

// mountinfo escapes space, tab, newline and backslash as three octal digits.
std::string Unescape(std::string_view field) {
  std::string text;
  for (size_t i = 0; i < field.size(); ++i) {
    const std::string_view digits = field.substr(i + 1, 3);
    if (field[i] == '\\' && digits.size() == 3 &&
        digits.find_first_not_of("01234567") == std::string_view::npos) {
      // For example, "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
      text += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
      i += 3;
    } else {
      text += field[i];
    }
  }
  return text;
}

}  // namespace

std::string ParseCgroup2Mount(std::string_view mountinfo) {
  std::istringstream lines{std::string(mountinfo)};
  std::string line;
  while (std::getline(lines, line)) {
    // "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPER"
    const size_t separator = line.find(" - ");
    // The number of optional fields varies, so the type is found from the separator and not by
    // counting columns.
    if (separator == std::string::npos) continue;
    std::istringstream after(line.substr(separator + 3));
    std::string type;
    after >> type;
    if (type != "cgroup2") continue;
    std::istringstream before(line.substr(0, separator));
    std::string id, parent, device, root, mountPoint;
    // The first cgroup2 line with a readable mount point wins.
    if (before >> id >> parent >> device >> root >> mountPoint) return Unescape(mountPoint);
  }
  return {};
}

std::string Cgroup2Mount() {
  std::ifstream in("/proc/self/mountinfo");
  std::stringstream text;
  text << in.rdbuf();
  return ParseCgroup2Mount(text.str());
}

bool SetCgroupFrozen(const std::string& mount, const std::string& path, bool frozen,
                     std::string& error) {
  const std::string file = FreezeFile(mount, path);
  // Without O_CREAT, a cgroup that is gone makes the open fail.
  const Descriptor descriptor(open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!descriptor.Valid()) {
    error = "cannot open " + file + ": " + std::strerror(errno);
    return false;
  }
  const char value = frozen ? '1' : '0';
  const bool written = write(descriptor.Get(), &value, 1) == 1;
  if (!written) error = "cannot write " + file + ": " + std::strerror(errno);
  return written;
}

std::optional<bool> CgroupFreezeRequested(const std::string& mount, const std::string& path) {
  std::ifstream in(FreezeFile(mount, path));
  char value = 0;
  if (!(in >> value)) return std::nullopt;
  // This is the value requested; the kernel may still be freezing the processes.
  return value == '1';
}

}  // namespace Decoyd
