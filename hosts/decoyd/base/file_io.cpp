/*
 * Wraps the raw read, write and readlink calls in loops, so that callers see whole results instead
 * of interrupted or partial ones. ReadRegularFile opens and checks a file, then leaves the reading
 * to ReadAll.
 */
#include "hosts/decoyd/base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hosts/decoyd/base/descriptor.h"

namespace Decoyd {

bool ReadAll(int descriptor, size_t maxBytes, std::string& text) {
  text.clear();
  char buffer[8192];
  while (text.size() < maxBytes) {
    // Caps the last read: with maxBytes 10000 the loop asks for 8192 bytes, then at most 1808.
    const size_t room = std::min(sizeof buffer, maxBytes - text.size());
    const ssize_t got = read(descriptor, buffer, room);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  return true;
}

bool ReadRegularFile(int folder, const std::string& path, int openFlags, size_t maxBytes,
                     std::string& text, std::string& why) {
  const Descriptor file(
      openat(folder, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | openFlags));
  if (!file.Valid()) {
    why = std::strerror(errno);
    return false;
  }
  // Checks the open descriptor, not the path, so the file judged is the one read even if the path
  // is replaced meanwhile.
  struct stat status {};
  if (fstat(file.Get(), &status) != 0) {
    why = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    why = S_ISDIR(status.st_mode) ? "it is a folder" : "it is not a regular file";
    return false;
  }
  if (static_cast<unsigned long long>(status.st_size) > maxBytes) {
    why = "it is larger than " + std::to_string(maxBytes) + " bytes";
    return false;
  }
  // One byte more than allowed tells a file that grew since the stat.
  if (!ReadAll(file.Get(), maxBytes + 1, text)) {
    why = std::strerror(errno);
    return false;
  }
  // With a limit of 100, a text of 101 bytes shows that the file is too large; `text` still holds
  // those bytes on this failure.
  if (text.size() > maxBytes) {
    why = "it is larger than " + std::to_string(maxBytes) + " bytes";
    return false;
  }
  return true;
}

size_t WriteAll(int descriptor, std::string_view text) {
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t step = write(descriptor, text.data() + written, text.size() - written);
    if (step > 0) {
      written += static_cast<size_t>(step);
    } else if (step < 0 && errno == EINTR) {
      continue;
    } else {
      // A write that returns 0 sets no errno, so one is supplied for callers that report it.
      if (step == 0) errno = EIO;
      break;
    }
  }
  return written;
}

std::string ReadLink(int folder, const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t length = readlinkat(folder, path.c_str(), target.data(), target.size());
    if (length < 0) return {};
    // readlinkat cuts a long target without saying so, so a full buffer counts as cut: 255 bytes
    // are returned at once, 256 are read again into 512.
    if (static_cast<size_t>(length) < target.size()) {
      target.resize(static_cast<size_t>(length));
      return target;
    }
    // Possibly cut: try again with room to spare.
    target.resize(target.size() * 2);
  }
}

}  // namespace Decoyd
