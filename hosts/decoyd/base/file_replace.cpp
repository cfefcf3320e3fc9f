/*
 * Writes a uniquely named temporary file in the target's own folder, then renames it over the
 * target once every earlier step has succeeded.
 */
#include "hosts/decoyd/base/file_replace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "hosts/decoyd/base/file_io.h"
#include "hosts/decoyd/base/host_fault.h"

namespace Decoyd {

bool ReplaceFile(const std::string& path, const std::string& text, mode_t mode, std::string& why) {
  std::string temporary = path + ".decoyd-XXXXXX";
  if (InjectedHostFault(HostWrite::kReplaceWhole)) {
    why = std::strerror(errno);
    return false;
  }
  const int descriptor = mkstemp(temporary.data());
  bool written = descriptor >= 0 && fchmod(descriptor, mode) == 0;
  written = written && WriteAll(descriptor, text) == text.size();
  // Flushed before the rename, or a crash could leave the path naming a file whose data never
  // reached the disk.
  written = written && fsync(descriptor) == 0;
  if (descriptor >= 0 && close(descriptor) != 0) written = false;
  if (written && rename(temporary.c_str(), path.c_str()) == 0) return true;
  // Taken before unlink, which may change errno.
  why = std::strerror(errno);
  if (descriptor >= 0) unlink(temporary.c_str());
  return false;
}

}  // namespace Decoyd
