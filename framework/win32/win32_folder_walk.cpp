// The checked walk to the folder of a file operation.
#include "framework/win32/win32_folder_walk.h"

#include <cwchar>
#include <mutex>
#include <new>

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

// Blocks from the process heap, for what outlives a module's Init and
// Uninit: the module heap's blocks must go back to the host allocator they
// came from.
template <typename T>
struct ProcessHeapAllocator {
  using value_type = T;
  ProcessHeapAllocator() = default;
  template <typename U>
  explicit ProcessHeapAllocator(const ProcessHeapAllocator<U>&) {}
  T* allocate(size_t count) {
    void* block = HeapAlloc(GetProcessHeap(), 0, count * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, size_t) { HeapFree(GetProcessHeap(), 0, block); }
  template <typename U>
  bool operator==(const ProcessHeapAllocator<U>&) const {
    return true;
  }
};

using KeptText =
    std::basic_string<wchar_t, std::char_traits<wchar_t>, ProcessHeapAllocator<wchar_t>>;

// The profile folders a file operation trusts (long paths without a
// trailing separator), kept between operations: listing them reads the
// registry once per profile, and a planting run opens thousands of files.
// They are read again when the source of the profiles is another, when the
// profile list's key changed (a profile added or removed), and after two
// seconds (a profile's folder moved).
class TrustedProfileFolders {
 public:
  // Appends the folders to `candidates`.
  void AppendTo(std::vector<std::wstring>& candidates) {
    const ProfileSource source = CurrentProfileSource();
    FILETIME written{};
    DWORD count = 0;
    HKEY list = nullptr;
    const bool listed =
        RegOpenKeyExW(source.listRoot, source.listKey.c_str(), 0, KEY_READ, &list) ==
            ERROR_SUCCESS &&
        RegQueryInfoKeyW(list, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, &written) == ERROR_SUCCESS;
    if (list != nullptr) RegCloseKey(list);
    std::lock_guard<std::mutex> lock(mutex);
    const ULONGLONG now = GetTickCount64();
    if (!listed || !valid || serviceView != source.serviceView || listRoot != source.listRoot ||
        listKey != source.listKey.c_str() || CompareFileTime(&written, &listWritten) != 0 ||
        subKeys != count || now - readAt > kLifetime) {
      Read(source);
      valid = listed;
      listWritten = written;
      subKeys = count;
      readAt = now;
    }
    for (const KeptText& folder : folders) candidates.emplace_back(folder.c_str(), folder.size());
  }

 private:
  static constexpr ULONGLONG kLifetime = 2000;  // milliseconds

  void Read(const ProfileSource& source) {
    folders.clear();
    serviceView = source.serviceView;
    listRoot = source.listRoot;
    listKey = source.listKey.c_str();
    std::wstring own;
    std::wstring folder;
    std::string text;
    if (!source.serviceView && OwnProfileFolder(own) && ToUtf8(own.c_str(), text) &&
        LongPath(text.c_str(), folder)) {
      Keep(folder);
    }
    for (const Profile& profile : ListProfiles(source)) {
      if (ToUtf8(profile.folder.c_str(), text) && LongPath(text.c_str(), folder)) Keep(folder);
    }
  }

  void Keep(std::wstring folder) {
    while (folder.size() > 1 && folder.back() == L'\\') folder.pop_back();
    folders.emplace_back(folder.c_str(), folder.size());
  }

  std::mutex mutex;
  bool valid = false;
  bool serviceView = false;
  HKEY listRoot = nullptr;
  KeptText listKey;
  FILETIME listWritten{};
  DWORD subKeys = 0;
  ULONGLONG readAt = 0;
  std::vector<KeptText, ProcessHeapAllocator<KeptText>> folders;
};

TrustedProfileFolders trustedProfileFolders;

// The longest trusted folder that holds `path`; empty when none does.
std::wstring TrustedRoot(const char* windowsPath, const std::wstring& path) {
  std::vector<std::wstring> candidates;
  if (windowsPath != nullptr && PathText::StartsWithDataFolderRoot(windowsPath)) {
    std::wstring folder;
    if (LongPath(Platform::DataFolder(), folder)) candidates.push_back(folder);
  } else {
    trustedProfileFolders.AppendTo(candidates);
  }
  std::wstring best;
  for (std::wstring& candidate : candidates) {
    while (candidate.size() > 1 && candidate.back() == L'\\') candidate.pop_back();
    if (Holds(candidate, path) && candidate.size() > best.size()) best = candidate;
  }
  return best;
}

}  // namespace

bool EntryIdentity::Read(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(handle, &information)) return false;
  // FILE_NAME_INFO holds a length and the name; names are shorter than
  // 32767 characters.
  std::vector<DWORD> buffer((sizeof(FILE_NAME_INFO) + 32768 * sizeof(wchar_t)) / sizeof(DWORD));
  if (!GetFileInformationByHandleEx(handle, FileNameInfo, buffer.data(),
                                    static_cast<DWORD>(buffer.size() * sizeof(DWORD)))) {
    return false;
  }
  const auto* name = reinterpret_cast<const FILE_NAME_INFO*>(buffer.data());
  path.assign(name->FileName, name->FileNameLength / sizeof(wchar_t));
  while (path.size() > 1 && path.back() == L'\\') path.pop_back();
  volume = information.dwVolumeSerialNumber;
  return true;
}

bool EntryIdentity::IsEntryOf(const EntryIdentity& folder, const std::wstring& name) const {
  if (volume != folder.volume) return false;
  const std::wstring expected =
      folder.path == L"\\" ? folder.path + name : folder.path + L"\\" + name;
  return EqualsIgnoringCase(path, expected);
}

namespace {

enum class LinkKind { kNone, kVolumeMountPoint, kUserLink };

// What an open entry is as a link: none, the mount point of a volume (which
// only an administrator can set up), or a symbolic link or junction that a
// user may have made.
LinkKind LinkKindOf(HANDLE handle, const std::wstring& path) {
  FILE_ATTRIBUTE_TAG_INFO information{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &information,
                                    sizeof information)) {
    return LinkKind::kUserLink;  // unknown: refused
  }
  if ((information.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 ||
      !IsReparseTagNameSurrogate(information.ReparseTag)) {
    return LinkKind::kNone;
  }
  wchar_t volume[64];
  if (information.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT &&
      GetVolumeNameForVolumeMountPointW((path + L"\\").c_str(), volume,
                                        static_cast<DWORD>(std::size(volume)))) {
    return LinkKind::kVolumeMountPoint;
  }
  return LinkKind::kUserLink;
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
  EntryIdentity reached;
  if (!rootHandle.Valid() || !reached.Read(rootHandle.Get())) {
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
    Handle opened(CreateFileW(named.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, kPinSharing,
                              nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!opened.Valid()) {
      LastError();
      return false;
    }
    EntryIdentity now;
    const LinkKind kind = LinkKindOf(opened.Get(), named);
    if (kind == LinkKind::kUserLink || !now.Read(opened.Get()) ||
        !now.IsEntryOf(reached, component)) {
      std::string shown;
      ToUtf8(named.c_str(), shown);
      KLOG_WARNING("a link on the way to a file is not followed", shown.c_str());
      SetError(ERROR_CANT_ACCESS_FILE);
      return false;
    }
    if (kind == LinkKind::kVolumeMountPoint) {
      // The mounted volume's root, from where the walk goes on.
      pinned.push_back(std::move(opened));
      opened = Handle(CreateFileW(named.c_str(), FILE_READ_ATTRIBUTES | SYNCHRONIZE, kPinSharing,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
      if (!opened.Valid() || !now.Read(opened.Get())) {
        LastError();
        return false;
      }
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(opened.Get(), &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      SetError(ERROR_DIRECTORY);
      return false;
    }
    reached = now;
    pinned.push_back(std::move(opened));
    start = end + 1;
  }
  folder = reached;
  name = full.substr(lastSeparator + 1);
  fullPath = std::move(full);
  return true;
}

}  // namespace Korvane::OS::Win32
