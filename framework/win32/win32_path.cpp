// The Windows path namespace on Windows: the identity, except that "${P}"
// names the host data folder.
#include <cerrno>
#include <cstring>
#include <utility>

#include "framework/src/path_text.h"
#include "framework/win32/win32_support.h"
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

void Path::FoldForComparison(String& path) {
  path.ConvertToLower();
}

bool Path::ToWindowsPath(const char* nativePath, String& windows) {
  if (nativePath == nullptr) return false;
  if (!IsDriveAbsolute(nativePath) && !IsUncOrDevice(nativePath)) return false;
  String result(nativePath);
  if (result.IsNull()) return false;
  windows = std::move(result);
  return true;
}

namespace Win32 {

bool ToAnsi(const wchar_t* wide, std::string& out) {
  const int size = WideCharToMultiByte(CP_ACP, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return false;
  std::string text(static_cast<size_t>(size), '\0');
  if (WideCharToMultiByte(CP_ACP, 0, wide, -1, text.data(), size, nullptr, nullptr) != size) {
    return false;
  }
  text.resize(static_cast<size_t>(size - 1));
  out = std::move(text);
  return true;
}

int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

DWORD LastError() {
  const DWORD error = GetLastError();
  errno = ErrnoOf(error);
  return error;
}

}  // namespace Win32
}  // namespace Korvane::OS
