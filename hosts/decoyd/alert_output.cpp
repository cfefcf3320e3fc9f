#include "alert_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Decoyd {
namespace {

void WriteAll(int descriptor, const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t step = write(descriptor, text.data() + written, text.size() - written);
    if (step < 0 && errno == EINTR) continue;
    if (step <= 0) {
      std::fprintf(stderr, "decoyd: cannot write an alert: %s\n", std::strerror(errno));
      return;
    }
    written += static_cast<size_t>(step);
  }
}

}  // namespace

AlertOutput::~AlertOutput() {
  if (file >= 0) close(file);
}

bool AlertOutput::AppendTo(const std::string& path, std::string& error) {
  file = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (file < 0) {
    error = "cannot open the alert file " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void AlertOutput::Write(const std::string& line) {
  WriteAll(descriptor, line);
  if (file >= 0) WriteAll(file, line);
}

}  // namespace Decoyd
