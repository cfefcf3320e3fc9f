/*
 * Takes an exclusive flock on the data folder's lock file without waiting, writes this process's
 * pid into it, and keeps the descriptor open as long as the lock is to last.
 */
#include "hosts/decoyd/cli/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "hosts/decoyd/base/host_fault.h"

namespace Decoyd {

bool InstanceLock::Acquire(const std::string& dataFolder, std::string& error) {
  const std::string path = dataFolder + "/decoyd.lock";
  // O_NOFOLLOW makes the open fail when a symbolic link has the name; O_CLOEXEC keeps an exec'd
  // program from holding the lock on.
  Descriptor file(InjectedHostFault(HostWrite::kInstanceLock)
                      ? -1
                      : open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.Valid()) {
    error = "cannot open the lock file " + path + ": " + std::strerror(errno);
    return false;
  }
  if (flock(file.Get(), LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    char holder[32] = {};
    const ssize_t length = pread(file.Get(), holder, sizeof holder - 1, 0);
    // The holder writes its pid after locking, so the file may still be empty: "unknown" then.
    std::string pid(holder, length > 0 ? static_cast<size_t>(length) : 0);
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    error = held ? "another decoyd (pid " + (pid.empty() ? std::string("unknown") : pid) +
                       ") is running on the data folder " + dataFolder
                 : "cannot lock " + path + ": " + std::strerror(errno);
    return false;
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  // Truncated first, and only under the lock: "99\n" written over "12345\n" would leave
  // "99\n45\n".
  if (ftruncate(file.Get(), 0) != 0 || pwrite(file.Get(), pid.data(), pid.size(), 0) < 0) {
    error = "cannot write the lock file " + path + ": " + std::strerror(errno);
    return false;
  }
  lockFile = std::move(file);
  return true;
}

}  // namespace Decoyd
