/*
 * Opens a process's /proc folder once and reaches its files relative to that descriptor, so a
 * reused pid cannot redirect a later read. When the open failed, the readers answer empty or
 * false. ProcessLives needs no folder: it asks the pidfd.
 */
#include "hosts/decoyd/events/process_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "hosts/decoyd/base/file_io.h"

namespace Decoyd {

ProcessFolder::ProcessFolder(pid_t processId) : pid(processId) {
  if (pid <= 0) return;
  folder.Reset(open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::string ProcessFolder::Executable() const {
  return Valid() ? ReadLink(folder.Get(), "exe") : std::string();
}

bool ProcessFolder::ExecutableStatus(struct stat& status) const {
  return Valid() && fstatat(folder.Get(), "exe", &status, 0) == 0;
}

bool ProcessFolder::Read(const char* name, size_t maxBytes, std::string& text) const {
  // Cleared first, so that a folder that is not Valid leaves no earlier text behind.
  text.clear();
  if (!Valid()) return false;
  const Descriptor file(openat(folder.Get(), name, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  return file.Valid() && ReadAll(file.Get(), maxBytes, text);
}

bool ProcessLives(int pidfd) {
  return syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0 || errno == EPERM;
}

}  // namespace Decoyd
