// Path texts and the mapping of the Windows path namespace onto POSIX paths.
#include "korvane/path.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "korvane/log.h"
#include "posix_path.h"
#include "qmt/platform.h"

namespace Korvane::OS {
namespace {

using Utils::String;

constexpr char kDataFolderRoot[] = "${P}";
constexpr uint32_t kDataFolderRootLength = sizeof(kDataFolderRoot) - 1;
constexpr uint32_t kNoPosition = 0xFFFFFFFF;

bool IsSeparator(char c, bool native) {
  return c == '/' || (!native && c == '\\');
}

bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool StartsWithDataFolderRoot(const char* text) {
  return std::strncmp(text, kDataFolderRoot, kDataFolderRootLength) == 0 &&
         (text[kDataFolderRootLength] == '\0' || IsSeparator(text[kDataFolderRootLength], false));
}

// Length of the root at the start of `text`: "X:\" 3, "X:" 2, "${P}" 4, a
// leading separator 1 (the only root of a native path); 0 for none.
uint32_t RootLength(const char* text, uint32_t length, bool native) {
  if (length > 0 && IsSeparator(text[0], native)) return 1;
  if (native) return 0;
  if (length >= 2 && IsAsciiLetter(text[0]) && text[1] == ':') {
    return length >= 3 && IsSeparator(text[2], false) ? 3 : 2;
  }
  return StartsWithDataFolderRoot(text) ? kDataFolderRootLength : 0;
}

// Position of the last separator at or after `from`, or kNoPosition.
uint32_t LastSeparator(const char* text, uint32_t from, uint32_t end, bool native) {
  for (uint32_t index = end; index > from; --index) {
    if (IsSeparator(text[index - 1], native)) return index - 1;
  }
  return kNoPosition;
}

// End of the folder part of `text`, or kNoPosition for a bare name.
uint32_t DirectoryNameEnd(const char* text, uint32_t length, bool native) {
  const uint32_t separator = LastSeparator(text, 0, length, native);
  if (separator == kNoPosition) return kNoPosition;
  const uint32_t root = RootLength(text, length, native);
  uint32_t end = separator;
  while (end > root && IsSeparator(text[end - 1], native)) --end;
  return end < root ? root : end;
}

bool FileNameStart(const char* text, uint32_t length, bool native, uint32_t& start) {
  const uint32_t separator = LastSeparator(text, 0, length, native);
  const uint32_t root = RootLength(text, length, native);
  start = separator == kNoPosition ? 0 : separator + 1;
  if (start < root) start = root;
  return start < length;
}

// Cuts `text` to its first `length` bytes.
bool Truncate(String& text, uint32_t length) {
  String cut(text.GetText(), static_cast<int32_t>(length), false);
  if (cut.IsNull()) return false;
  text = std::move(cut);
  return true;
}

bool EqualsFolded(const char* left, const char* right) {
  for (; *left != '\0' && *right != '\0'; ++left, ++right) {
    if (Posix::FoldAscii(*left) != Posix::FoldAscii(*right)) return false;
  }
  return *left == *right;
}

// `path` ends with a component starting at `componentStart` (after its '/').
// Keeps the spelling when an entry of exactly that name exists, else switches
// to the first entry in byte order whose name matches when folded. False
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
    if (!EqualsFolded(item->d_name, component)) continue;
    if (best.IsNull() || std::strcmp(item->d_name, best.GetText()) < 0) best.Set(item->d_name);
  }
  closedir(directory);
  if (best.IsNull()) return false;
  return Truncate(path, componentStart) && path.Add(best);
}

}  // namespace

bool Path::Join(String& path, const char* component, bool native) {
  if (component == nullptr) return false;
  const uint32_t length = path.Len();
  if (length > 0 && !IsSeparator(path.GetChar(length - 1), native)) {
    if (!path.AddChar(native ? '/' : '\\')) return false;
    if (!path.Add(component)) {
      Truncate(path, length);
      return false;
    }
    return true;
  }
  return path.Add(component);
}

bool Path::RemoveLast(String& path, bool native) {
  const char* text = path.GetText();
  if (text == nullptr) return false;
  const uint32_t root = RootLength(text, path.Len(), native);
  uint32_t end = path.Len();
  while (end > root && IsSeparator(text[end - 1], native)) --end;
  if (end <= root) return false;
  const uint32_t separator = LastSeparator(text, root, end, native);
  uint32_t newEnd = separator == kNoPosition ? root : separator;
  while (newEnd > root && IsSeparator(text[newEnd - 1], native)) --newEnd;
  return Truncate(path, newEnd);
}

bool Path::CopyDirectoryName(const char* path, char* buffer, uint32_t size, bool native) {
  if (path == nullptr || buffer == nullptr) return false;
  const uint32_t end = DirectoryNameEnd(path, static_cast<uint32_t>(std::strlen(path)), native);
  if (end == kNoPosition || end >= size) return false;
  std::memcpy(buffer, path, end);
  buffer[end] = '\0';
  return true;
}

bool Path::CopyDirectoryName(const String& path, String& folder, bool native) {
  if (path.IsNull()) return false;
  const uint32_t end = DirectoryNameEnd(path.GetText(), path.Len(), native);
  if (end == kNoPosition) return false;
  String result(path.GetText(), static_cast<int32_t>(end), false);
  if (result.IsNull()) return false;
  folder = std::move(result);
  return true;
}

bool Path::CopyFileName(const char* path, String& name, bool native) {
  if (path == nullptr) return false;
  const auto length = static_cast<uint32_t>(std::strlen(path));
  uint32_t start = 0;
  if (!FileNameStart(path, length, native, start)) return false;
  return name.Set(path + start, static_cast<int32_t>(length - start));
}

bool Path::CopyFileName(const String& path, String& name, bool native) {
  if (path.IsNull()) return false;
  uint32_t start = 0;
  if (!FileNameStart(path.GetText(), path.Len(), native, start)) return false;
  return name.Set(path.GetText() + start, static_cast<int32_t>(path.Len() - start));
}

bool Path::ToNativePath(const char* windowsPath, String& native) {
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

namespace Posix {

bool ResolvePath(const char* path, bool native, String& resolved) {
  if (path == nullptr) return false;
  if (native) return resolved.Set(path);
  if (Path::ToNativePath(path, resolved)) return true;
  KLOG_WARNING("path cannot be mapped to a native path", path);
  return false;
}

}  // namespace Posix
}  // namespace Korvane::OS
