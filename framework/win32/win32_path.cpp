// The Windows path namespace on Windows: the identity, except that "${P}"
// names the host data folder.
#include <cerrno>
#include <cstring>
#include <utility>

#include "framework/src/path_text.h"
#include "korvane/path.h"
#include "qmt/platform.h"

namespace Korvane::OS {
namespace {

using namespace PathText;
using Utils::String;

// "X:\..." or "X:" alone: a path on a drive, from its root.
bool IsDriveAbsolute(const char* path) {
  return IsAsciiLetter(path[0]) && path[1] == ':' &&
         (path[2] == '\0' || IsSeparator(path[2], false));
}

// "\\server\share\...", "\\?\...": a path the system resolves itself.
bool IsUncOrDevice(const char* path) {
  return IsSeparator(path[0], false) && IsSeparator(path[1], false);
}

}  // namespace

bool Path::ToNativePath(const char* windowsPath, String& native, bool /*exactName*/) {
  if (windowsPath == nullptr) return false;
  if (StartsWithDataFolderRoot(windowsPath)) {
    const char* dataFolder = Platform::DataFolder();
    if (dataFolder == nullptr || *dataFolder == '\0') return false;
    String result(dataFolder);
    if (result.IsNull() || !result.Add(windowsPath + kDataFolderRootLength)) return false;
    native = std::move(result);
    return true;
  }
  if (!IsDriveAbsolute(windowsPath) && !IsUncOrDevice(windowsPath)) return false;
  String result(windowsPath);
  if (result.IsNull()) return false;
  native = std::move(result);
  return true;
}

bool Path::ToWindowsPath(const char* nativePath, String& windows) {
  if (nativePath == nullptr) return false;
  if (!IsDriveAbsolute(nativePath) && !IsUncOrDevice(nativePath)) return false;
  String result(nativePath);
  if (result.IsNull()) return false;
  windows = std::move(result);
  return true;
}

}  // namespace Korvane::OS
