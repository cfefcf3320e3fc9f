// The checked walk to the folder of a file operation.
#include "framework/win32/win32_folder_walk.h"

#include <cwchar>

#include "framework/src/path_text.h"
#include "framework/win32/win32_profiles.h"
#include "korvane/log.h"
#include "qmt/platform.h"

namespace Korvane::OS::Win32 {
namespace {

constexpr wchar_t kLongPrefix[] = L"\\\\?\\";
constexpr wchar_t kUncPart[] = L"UNC\\";

// Folders stay open without FILE_SHARE_DELETE: nobody may rename or remove
// them while the operation runs.
constexpr DWORD kPinSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;

// The length of the volume root of a long path: "\\?\C:\" or
// "\\?\UNC\server\share\" (its separator included); 0 when it has none.
size_t VolumeRootLength(const std::wstring& path) {
  size_t position = std::wcslen(kLongPrefix);
  int parts = 1;
  if (path.compare(position, std::wcslen(kUncPart), kUncPart) == 0) {
    position += std::wcslen(kUncPart);
    parts = 2;
  }
  for (; parts > 0; --parts) {
    const size_t separator = path.find(L'\\', position);
    if (separator == std::wstring::npos || separator == position) return 0;
    position = separator + 1;
  }
  return position;
}

// Whether `folder` (a long path without trailing separator) holds `path`.
bool Holds(const std::wstring& folder, const std::wstring& path) {
  return path.size() > folder.size() + 1 && path[folder.size()] == L'\\' &&
         EqualsIgnoringCase(path.substr(0, folder.size()), folder);
}

// The longest trusted folder that holds `path`; empty when none does.
std::wstring TrustedRoot(const char* windowsPath, const std::wstring& path) {
  std::vector<std::wstring> candidates;
  std::wstring folder;
  if (windowsPath != nullptr && PathText::StartsWithDataFolderRoot(windowsPath)) {
    if (LongPath(Platform::DataFolder(), folder)) candidates.push_back(folder);
  } else {
    const ProfileSource source = CurrentProfileSource();
    std::wstring own;
    std::string text;
    if (!source.serviceView && OwnProfileFolder(own) && ToUtf8(own.c_str(), text) &&
        LongPath(text.c_str(), folder)) {
      candidates.push_back(folder);
    }
    for (const Profile& profile : ListProfiles(source)) {
      if (ToUtf8(profile.folder.c_str(), text) && LongPath(text.c_str(), folder)) {
        candidates.push_back(folder);
      }
    }
  }
  std::wstring best;
  for (std::wstring& candidate : candidates) {
    while (candidate.size() > 1 && candidate.back() == L'\\') candidate.pop_back();
    if (Holds(candidate, path) && candidate.size() > best.size()) best = candidate;
  }
  return best;
}

// The system's name of an open entry in the long form.
bool FinalPath(HANDLE handle, std::wstring& path) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    const DWORD length =
        GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return false;
    if (length < buffer.size()) {
      buffer.resize(length);
      while (buffer.size() > 1 && buffer.back() == L'\\') buffer.pop_back();
      path = std::move(buffer);
      return true;
    }
    buffer.assign(length + 1, L'\0');
  }
  return false;
}

// Whether an open entry is a link a user may have made: a symbolic link or
// a junction that is not the mount point of a volume.
bool IsUserLink(HANDLE handle, const std::wstring& path) {
  FILE_ATTRIBUTE_TAG_INFO information{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &information,
                                    sizeof information)) {
    return true;  // unknown: refused
  }
  if ((information.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
  if (!IsReparseTagNameSurrogate(information.ReparseTag)) return false;
  if (information.ReparseTag != IO_REPARSE_TAG_MOUNT_POINT) return true;
  wchar_t volume[64];
  return !GetVolumeNameForVolumeMountPointW((path + L"\\").c_str(), volume,
                                            static_cast<DWORD>(std::size(volume)));
}

}  // namespace

bool FolderWalk::Open(const char* windowsPath, const char* path) {
  pinned.clear();
  std::wstring full;
  if (!LongPath(path, full)) {
    SetError(ERROR_INVALID_NAME);
    return false;
  }
  while (full.size() > 1 && full.back() == L'\\') full.pop_back();
  const size_t volumeRoot = VolumeRootLength(full);
  const size_t lastSeparator = full.rfind(L'\\');
  if (volumeRoot == 0 || lastSeparator == std::wstring::npos || lastSeparator + 1 < volumeRoot ||
      lastSeparator + 1 >= full.size()) {
    SetError(ERROR_INVALID_NAME);
    return false;
  }
  std::wstring root = TrustedRoot(windowsPath, full);
  if (root.empty()) root = full.substr(0, volumeRoot);

  // The trusted root, as named.
  Handle rootHandle(CreateFileW(root.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, kPinSharing,
                                nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  std::wstring reached;
  if (!rootHandle.Valid() || !FinalPath(rootHandle.Get(), reached)) {
    LastError();
    return false;
  }
  pinned.push_back(std::move(rootHandle));

  // Each component below it, not followed.
  size_t start = root.size() + (root.back() == L'\\' ? 0 : 1);
  while (start < lastSeparator + 1) {
    const size_t end = full.find(L'\\', start);
    const std::wstring component = full.substr(start, end - start);
    const std::wstring named = full.substr(0, end);
    Handle folder(CreateFileW(named.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, kPinSharing,
                              nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!folder.Valid()) {
      LastError();
      return false;
    }
    std::wstring now;
    const std::wstring expected = reached + L"\\" + component;
    if (IsUserLink(folder.Get(), named) || !FinalPath(folder.Get(), now) ||
        !EqualsIgnoringCase(now, expected)) {
      std::string shown;
      ToUtf8(named.c_str(), shown);
      KLOG_WARNING("a link on the way to a file is not followed", shown.c_str());
      SetError(ERROR_CANT_ACCESS_FILE);
      return false;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(folder.Get(), &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      SetError(ERROR_DIRECTORY);
      return false;
    }
    reached = now;
    pinned.push_back(std::move(folder));
    start = end + 1;
  }
  folderFinalPath = reached;
  name = full.substr(lastSeparator + 1);
  fullPath = std::move(full);
  return true;
}

}  // namespace Korvane::OS::Win32
