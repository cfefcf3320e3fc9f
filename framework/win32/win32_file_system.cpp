// Whole-file operations on Windows.
//
// Queries look at the long path as it is. Operations that change something
// (creating a folder, moving, deleting) act in a folder reached by the
// checked walk of framework/win32/win32_folder_walk.h; a folder made in the
// host data folder, and the data folder itself when it is missing, get the
// private descriptor of framework/win32/win32_security.h.
#include "korvane/file_system.h"

#include <cerrno>

#include "framework/src/path_text.h"
#include "framework/src/platform_path.h"
#include "framework/win32/win32_folder_walk.h"
#include "framework/win32/win32_security.h"
#include "framework/win32/win32_support.h"
#include "korvane/log.h"
#include "qmt/fault_switch.h"
#include "qmt/injected_fault.h"
#include "qmt/platform.h"

namespace Korvane::OS {
namespace {

using Utils::String;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool IsNotThere(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// The attributes of the entry itself (a link is not followed).
DWORD EntryAttributes(const char* path) {
  std::wstring longPath;
  if (!Win32::LongPath(path, longPath)) return INVALID_FILE_ATTRIBUTES;
  return GetFileAttributesW(longPath.c_str());
}

// Whether the entry that a link at `path` leads to is a folder.
bool LeadsToFolder(const char* path) {
  std::wstring longPath;
  if (!Win32::LongPath(path, longPath)) return false;
  const Win32::Handle handle(CreateFileW(longPath.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.Valid()) return false;
  BY_HANDLE_FILE_INFORMATION information{};
  return GetFileInformationByHandle(handle.Get(), &information) &&
         (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Writes a file's data to stable storage before it takes another name.
bool FlushFileData(const std::wstring& path) {
  const Win32::Handle handle(CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr,
                                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return handle.Valid() && FlushFileBuffers(handle.Get()) != 0;
}

// Makes the host data folder, private, when it is missing: the registry's
// folder lies in it.
bool EnsureDataFolder() {
  std::wstring folder;
  if (!Win32::LongPath(Platform::DataFolder(), folder)) return false;
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  Win32::PrivateSecurity security;
  if (!security.Build()) return false;
  return CreateDirectoryW(folder.c_str(), security.Attributes()) != 0 ||
         GetLastError() == ERROR_ALREADY_EXISTS;
}

// The file itself at `path` (`windowsPath` as the caller gave it; a link is
// not followed on the way nor at the end), opened with `access`;
// INVALID_HANDLE_VALUE with the last error set when it cannot be.
HANDLE OpenEntry(const char* windowsPath, const char* path, DWORD access) {
  Win32::FolderWalk walk;
  if (!walk.Open(windowsPath, path)) return INVALID_HANDLE_VALUE;
  return CreateFileW(walk.Path().c_str(), access,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The identity of the regular file `handle` is open on; false for a folder
// or a link.
bool RegularFileIdentity(HANDLE handle, FileIdentity& identity) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(handle, &information)) return false;
  if ((information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) !=
      0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  identity = Win32::IdentityOf(information);
  return true;
}

}  // namespace

bool FileSystem::FileExists(const char* path, bool native) {
  return Win32::UnlessOutOfMemory(false, [&]() -> bool {
    String resolved;
    if (!ResolvePath(path, native, resolved)) return false;
    const DWORD attributes = EntryAttributes(resolved.GetText());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
           (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  });
}

bool FileSystem::DirectoryExists(const char* path, bool native) {
  return Win32::UnlessOutOfMemory(false, [&]() -> bool {
    String resolved;
    if (!ResolvePath(path, native, resolved)) return false;
    const DWORD attributes = EntryAttributes(resolved.GetText());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return LeadsToFolder(resolved.GetText());
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  });
}

bool FileSystem::CreateDirectory(const char* path, bool native) {
  return Win32::UnlessOutOfMemory(false, [&]() -> bool {
    String resolved;
    if (!ResolvePath(path, native, resolved)) return false;
    if (InjectedFault(Platform::FaultPoint::kMakeDirectory)) {
      KLOG_WARNING("folder cannot be created: injected fault", resolved, errno);
      return false;
    }
    const bool inDataFolder = !native && PathText::StartsWithDataFolderRoot(path);
    Win32::PrivateSecurity security;
    if (inDataFolder && (!EnsureDataFolder() || !security.Build())) {
      const DWORD error = Win32::LastError();
      KLOG_WARNING("private folder cannot be prepared", resolved, static_cast<uint32_t>(error));
      return false;
    }
    Win32::FolderWalk walk;
    if (!walk.Open(native ? nullptr : path, resolved.GetText())) {
      const DWORD error = Win32::LastError();
      KLOG_WARNING("folder cannot be created", resolved, static_cast<uint32_t>(error));
      return false;
    }
    if (CreateDirectoryW(walk.Path().c_str(), inDataFolder ? security.Attributes() : nullptr)) {
      return true;
    }
    const DWORD error = Win32::LastError();
    if (error == ERROR_ALREADY_EXISTS && DirectoryExists(resolved.GetText(), true)) return true;
    KLOG_WARNING("folder cannot be created", resolved, static_cast<uint32_t>(error));
    Win32::SetError(error);
    return false;
  });
}

bool FileSystem::MoveFile(const char* from, const char* to, bool native) {
  return Win32::UnlessOutOfMemory(false, [&]() -> bool {
    String source;
    String destination;
    if (!ResolvePath(from, native, source) || !ResolvePath(to, native, destination)) {
      return false;
    }
    if (InjectedFault(Platform::FaultPoint::kRename)) {
      KLOG_WARNING("file cannot be moved: injected fault", source, destination, errno);
      return false;
    }
    Win32::FolderWalk sourceWalk;
    Win32::FolderWalk destinationWalk;
    if (!sourceWalk.Open(native ? nullptr : from, source.GetText()) ||
        !destinationWalk.Open(native ? nullptr : to, destination.GetText())) {
      KLOG_WARNING("folder of a file to move cannot be reached", source, destination,
                   static_cast<uint32_t>(Win32::LastError()));
      return false;
    }
    // The data must be on disk before the new name is: otherwise a crash right
    // after the move could leave `to` empty instead of old or new.
    if (!FlushFileData(sourceWalk.Path())) {
      KLOG_WARNING("file to be moved cannot be flushed", source,
                   static_cast<uint32_t>(Win32::LastError()));
      return false;
    }
    // One replacing move that returns only once it is on disk.
    if (!MoveFileExW(sourceWalk.Path().c_str(), destinationWalk.Path().c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      KLOG_WARNING("file cannot be moved", source, destination,
                   static_cast<uint32_t>(Win32::LastError()));
      return false;
    }
    return true;
  });
}

bool FileSystem::DeleteFile(const char* path, bool native, DeleteCallback callback, void* context) {
  return Win32::UnlessOutOfMemory(false, [&]() -> bool {
    String resolved;
    if (!ResolvePath(path, native, resolved)) return false;
    if (InjectedFault(Platform::FaultPoint::kDelete)) {
      KLOG_WARNING("file cannot be deleted: injected fault", resolved, errno);
      return false;
    }
    // The entry is removed from the folder the walk reached and checked.
    Win32::FolderWalk walk;
    if (!walk.Open(native ? nullptr : path, resolved.GetText())) {
      const DWORD error = Win32::LastError();
      if (IsNotThere(error)) return true;
      KLOG_WARNING("folder of a file to delete cannot be reached", resolved,
                   static_cast<uint32_t>(error));
      return false;
    }
    // The entry itself, never what a link leads to; nobody may write it or
    // give it another name until it is gone.
    const Win32::Handle entry(CreateFileW(
        walk.Path().c_str(), DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_READ, nullptr,
        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!entry.Valid()) {
      const DWORD error = Win32::LastError();
      if (IsNotThere(error)) return true;
      KLOG_WARNING("file cannot be deleted", resolved, static_cast<uint32_t>(error));
      return false;
    }
    FILE_ATTRIBUTE_TAG_INFO information{};
    if (!GetFileInformationByHandleEx(entry.Get(), FileAttributeTagInfo, &information,
                                      sizeof information)) {
      KLOG_WARNING("file cannot be deleted", resolved, static_cast<uint32_t>(Win32::LastError()));
      return false;
    }
    // A link to a folder is removed as a folder entry; the folder it leads to
    // is untouched. Real folders are refused.
    const bool link = (information.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if ((information.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !link) {
      KLOG_WARNING("folder is not deleted as a file", resolved);
      errno = EISDIR;
      return false;
    }
    // The system must name the entry opened as the one in the checked folder:
    // an open that followed a link after all (Wine's Unix links) is not the
    // entry to remove.
    Win32::EntryIdentity reached;
    if (!reached.Read(entry.Get()) || !reached.IsEntryOf(walk.Folder(), walk.Name())) {
      KLOG_WARNING("a link in place of a file is not followed", resolved);
      Win32::SetError(ERROR_CANT_ACCESS_FILE);
      return false;
    }
    if (callback != nullptr && !callback(path, context)) return false;
    // Its one member, "DeleteFile", carries the name of a macro win32_support.h removes.
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (SetFileInformationByHandle(entry.Get(), FileDispositionInfo, &disposition,
                                   sizeof disposition)) {
      return true;
    }
    const DWORD error = Win32::LastError();
    KLOG_WARNING("file cannot be deleted", resolved, static_cast<uint32_t>(error));
    return false;
  });
}

bool FileSystem::GetIdentity(const char* path, FileIdentity& identity, bool native) {
  return Win32::UnlessOutOfMemory(false, [&]() -> bool {
    String resolved;
    if (!ResolvePath(path, native, resolved)) return false;
    const HANDLE handle =
        OpenEntry(native ? nullptr : path, resolved.GetText(), FILE_READ_ATTRIBUTES);
    if (handle == INVALID_HANDLE_VALUE) {
      Win32::LastError();
      return false;
    }
    const bool known = RegularFileIdentity(handle, identity);
    const DWORD error = GetLastError();
    CloseHandle(handle);
    if (!known) errno = Win32::ErrnoOf(error);
    return known;
  });
}

FileSystem::ConditionalDelete FileSystem::DeleteFileIfIdentical(const char* path,
                                                                const FileIdentity& expected,
                                                                bool native) {
  return Win32::UnlessOutOfMemory(ConditionalDelete::kFailed, [&]() -> ConditionalDelete {
    String resolved;
    if (!ResolvePath(path, native, resolved)) return ConditionalDelete::kFailed;
    if (InjectedFault(Platform::FaultPoint::kDelete)) {
      KLOG_WARNING("file cannot be deleted: injected fault", resolved, errno);
      return ConditionalDelete::kFailed;
    }
    // One handle is examined and then marked for deletion: what is removed is
    // exactly what was examined.
    const HANDLE handle =
        OpenEntry(native ? nullptr : path, resolved.GetText(), DELETE | FILE_READ_ATTRIBUTES);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = Win32::LastError();
      if (IsNotThere(error)) return ConditionalDelete::kMissing;
      KLOG_WARNING("file cannot be deleted", resolved, static_cast<uint32_t>(error));
      return ConditionalDelete::kFailed;
    }
    FileIdentity found;
    ConditionalDelete outcome = ConditionalDelete::kDifferent;
    if (RegularFileIdentity(handle, found) && found == expected) {
      // Its one member is named after the "A" or "W" function by the headers.
      FILE_DISPOSITION_INFO disposition{TRUE};
      if (SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                     sizeof disposition)) {
        outcome = ConditionalDelete::kDeleted;
      } else {
        KLOG_WARNING("file cannot be deleted", resolved, static_cast<uint32_t>(Win32::LastError()));
        outcome = ConditionalDelete::kFailed;
      }
    }
    CloseHandle(handle);
    return outcome;
  });
}

}  // namespace Korvane::OS
