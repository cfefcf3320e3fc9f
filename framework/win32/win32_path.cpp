// The Windows path namespace on Windows: the identity, except that "${P}"
// names the host data folder.
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string>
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

// Folds the letter case of a UTF-16 text in place, character by character:
// its upper case, then that one's lower case, by the system's invariant
// mapping (the file system compares names by their upper case). False
// leaves the text as it was.
bool FoldWide(std::wstring& text) {
  const int length = static_cast<int>(text.size());
  std::wstring upper(text.size(), L'\0');
  std::wstring lower(text.size(), L'\0');
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, text.c_str(), length, upper.data(),
                    length, nullptr, nullptr, 0) != length ||
      LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, upper.c_str(), length, lower.data(),
                    length, nullptr, nullptr, 0) != length) {
    return false;
  }
  text = std::move(lower);
  return true;
}

bool HasNonAscii(const char* text, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return true;
  }
  return false;
}

}  // namespace

bool Path::ToNativePath(const char* windowsPath, String& native, bool /*exactName*/) {
  return Win32::UnlessOutOfMemory(false, [&]() -> bool {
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
  });
}

void Path::FoldForComparison(String& path) {
  Win32::UnlessOutOfMemory([&] {
    path.ConvertToLower();
    const char* text = path.GetText();
    if (text == nullptr) return;
    const char* name = text;
    for (const char* c = text; *c != '\0'; ++c) {
      if (IsSeparator(*c, false)) name = c + 1;
    }
    const size_t folderLength = static_cast<size_t>(name - text);
    if (!HasNonAscii(text, folderLength)) return;
    // Text that is not UTF-8 keeps its ASCII folding.
    std::wstring wide;
    std::string folded;
    if (!Win32::ToWide(std::string(text, folderLength).c_str(), wide) || !FoldWide(wide) ||
        !Win32::ToUtf8(wide.c_str(), folded)) {
      return;
    }
    String result(folded.c_str());
    if (result.IsNull() || !result.Add(name)) return;
    path = std::move(result);
  });
}

bool Path::ToWindowsPath(const char* nativePath, String& windows) {
  return Win32::UnlessOutOfMemory(false, [&]() -> bool {
    if (nativePath == nullptr) return false;
    if (!IsDriveAbsolute(nativePath) && !IsUncOrDevice(nativePath)) return false;
    String result(nativePath);
    if (result.IsNull()) return false;
    windows = std::move(result);
    return true;
  });
}

}  // namespace Korvane::OS
