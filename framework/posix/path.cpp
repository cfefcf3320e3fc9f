// The mapping of the Windows path namespace onto POSIX paths.
#include "korvane/path.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "framework/src/case_folding.h"
#include "framework/src/path_text.h"
#include "qmt/platform.h"

namespace Korvane::OS {
namespace {

using namespace PathText;
using Utils::String;

// `path` ends with a component starting at `componentStart` (after its '/').
// Keeps the spelling when an entry of exactly that name exists, else switches
// to the first entry in byte order whose name matches when folded (in
// Unicode, as Windows compares names). False
// when neither exists, so that the components after it need no lookup.
bool ResolveComponent(String& path, uint32_t componentStart) {
  struct stat entry {};
  if (lstat(path.GetText(), &entry) == 0) return true;
  if (errno != ENOENT) return false;

  String folder(path.GetText(), static_cast<int32_t>(componentStart - 1), false);
  if (folder.IsNull()) return false;
  DIR* directory = opendir(folder.IsEmpty() ? "/" : folder.GetText());
  if (directory == nullptr) return false;
  const char* component = path.GetText() + componentStart;
  String best;
  while (const dirent* item = readdir(directory)) {
    if (std::strcmp(item->d_name, ".") == 0 || std::strcmp(item->d_name, "..") == 0) continue;
    if (!Text::EqualsFolded(item->d_name, component)) continue;
    if (best.IsNull() || std::strcmp(item->d_name, best.GetText()) < 0) best.Set(item->d_name);
  }
  closedir(directory);
  if (best.IsNull()) return false;
  return Truncate(path, componentStart) && path.Add(best);
}

}  // namespace

bool Path::ToNativePath(const char* windowsPath, String& native, bool exactName) {
  if (windowsPath == nullptr) return false;
  const char* root = nullptr;
  const char* cursor = windowsPath;
  if (StartsWithDataFolderRoot(windowsPath)) {
    root = Platform::DataFolder();
    cursor += kDataFolderRootLength;
  } else if (IsAsciiLetter(windowsPath[0]) && windowsPath[1] == ':' &&
             (windowsPath[2] == '\0' || IsSeparator(windowsPath[2], false))) {
    root = Platform::DriveRoot(windowsPath[0]);
    cursor += 2;
  }
  if (root == nullptr || *root == '\0') return false;

  String result(root);
  if (result.IsNull()) return false;
  // The root is kept without trailing slashes; every component adds one.
  uint32_t rootLength = result.Len();
  while (rootLength > 0 && result.GetChar(rootLength - 1) == '/') --rootLength;
  if (!Truncate(result, rootLength)) return false;

  // Where the first component that does not exist begins (its '/'); below
  // it nothing needs looking up.
  uint32_t missingFrom = kNoPosition;
  while (*cursor != '\0') {
    while (IsSeparator(*cursor, false)) ++cursor;
    const char* start = cursor;
    while (*cursor != '\0' && !IsSeparator(*cursor, false)) ++cursor;
    const auto length = static_cast<uint32_t>(cursor - start);
    if (length == 0 || (length == 1 && start[0] == '.')) continue;
    if (length == 2 && start[0] == '.' && start[1] == '.') {
      const uint32_t parentEnd = LastSeparator(result.GetText(), rootLength, result.Len(), true);
      if (parentEnd == kNoPosition) continue;  // already at the root
      if (!Truncate(result, parentEnd)) return false;
      if (missingFrom != kNoPosition && parentEnd <= missingFrom) missingFrom = kNoPosition;
      continue;
    }
    const uint32_t separatorAt = result.Len();
    if (!result.AddChar('/') || !result.Add(start, static_cast<int32_t>(length))) return false;
    const char* after = cursor;
    while (IsSeparator(*after, false)) ++after;
    // A file's name is compared exactly: a user's "REPORT.TXT" is not the
    // file "report.txt" names.
    if (exactName && *after == '\0') break;
    if (missingFrom == kNoPosition && !ResolveComponent(result, separatorAt + 1)) {
      missingFrom = separatorAt;
    }
  }
  if (result.IsEmpty() && !result.AddChar('/')) return false;
  native = std::move(result);
  return true;
}

bool Path::ToWindowsPath(const char* nativePath, String& windows) {
  if (nativePath == nullptr || nativePath[0] != '/') return false;
  char bestDrive = 0;
  uint32_t bestLength = 0;
  for (char drive = 'A'; drive <= 'Z'; ++drive) {
    const char* root = Platform::DriveRoot(drive);
    if (root == nullptr || root[0] != '/') continue;
    auto length = static_cast<uint32_t>(std::strlen(root));
    while (length > 0 && root[length - 1] == '/') --length;
    if (std::strncmp(nativePath, root, length) != 0) continue;
    if (nativePath[length] != '\0' && nativePath[length] != '/') continue;
    if (bestDrive == 0 || length > bestLength) {
      bestDrive = drive;
      bestLength = length;
    }
  }
  if (bestDrive == 0) return false;

  String result;
  if (!result.AddChar(bestDrive) || !result.AddChar(':')) return false;
  const char* cursor = nativePath + bestLength;
  while (*cursor != '\0') {
    while (*cursor == '/') ++cursor;
    const char* start = cursor;
    while (*cursor != '\0' && *cursor != '/') ++cursor;
    if (cursor == start) break;
    if (!result.AddChar('\\') || !result.Add(start, static_cast<int32_t>(cursor - start))) {
      return false;
    }
  }
  if (result.Len() == 2 && !result.AddChar('\\')) return false;
  windows = std::move(result);
  return true;
}

}  // namespace Korvane::OS
