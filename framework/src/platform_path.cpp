// The platform path of a path-taking call, the same on every platform.
#include "framework/src/platform_path.h"

#include "korvane/log.h"
#include "korvane/path.h"

namespace Korvane::OS {

bool ResolvePath(const char* path, bool native, Utils::String& resolved, bool exactName) {
  if (path == nullptr) return false;
  if (native) return resolved.Set(path);
  if (Path::ToNativePath(path, resolved, exactName)) return true;
  KLOG_WARNING("path cannot be mapped to a native path", path);
  return false;
}

}  // namespace Korvane::OS
