#include "hosts/decoyd/cli/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Decoyd {

InstanceLock::~InstanceLock() {
  if (descriptor >= 0) close(descriptor);
}

bool InstanceLock::Acquire(const std::string& dataFolder, std::string& error) {
  const std::string path = dataFolder + "/decoyd.lock";
  const int file = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file < 0) {
    error = "cannot open the lock file " + path + ": " + std::strerror(errno);
    return false;
  }
  if (flock(file, LOCK_EX | LOCK_NB) != 0) {
    const bool held = errno == EWOULDBLOCK;
    char holder[32] = {};
    const ssize_t length = pread(file, holder, sizeof holder - 1, 0);
    std::string pid(holder, length > 0 ? static_cast<size_t>(length) : 0);
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    error = held ? "another decoyd (pid " + (pid.empty() ? std::string("unknown") : pid) +
                       ") is running on the data folder " + dataFolder
                 : "cannot lock " + path + ": " + std::strerror(errno);
    close(file);
    return false;
  }
  const std::string pid = std::to_string(getpid()) + "\n";
  if (ftruncate(file, 0) != 0 || pwrite(file, pid.data(), pid.size(), 0) < 0) {
    error = "cannot write the lock file " + path + ": " + std::strerror(errno);
    close(file);
    return false;
  }
  if (descriptor >= 0) close(descriptor);
  descriptor = file;
  return true;
}

}  // namespace Decoyd
