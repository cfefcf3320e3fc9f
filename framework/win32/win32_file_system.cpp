// Whole-file operations on Windows.
#include "korvane/file_system.h"

#include <cerrno>

#include "framework/src/injected_fault.h"
#include "framework/src/platform_path.h"
#include "framework/win32/win32_support.h"
#include "korvane/log.h"
#include "qmt/fault_switch.h"

namespace Korvane::OS {
namespace {

using Utils::String;

bool IsNotThere(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// The attributes of the entry itself (a link is not followed).
DWORD EntryAttributes(const char* path) {
  return GetFileAttributesA(path);
}

// Whether the entry that a link at `path` leads to is a folder.
bool LeadsToFolder(const char* path) {
  const HANDLE handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION information{};
  const bool folder = GetFileInformationByHandle(handle, &information) &&
                      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  CloseHandle(handle);
  return folder;
}

// Writes a file's data to stable storage before it takes another name.
bool FlushFileData(const char* path) {
  const HANDLE handle =
      CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool flushed = FlushFileBuffers(handle) != 0;
  const DWORD error = GetLastError();
  CloseHandle(handle);
  SetLastError(error);
  return flushed;
}

// The file itself at `path` (a link is not followed), opened with `access`;
// INVALID_HANDLE_VALUE with the last error set when it cannot be.
HANDLE OpenEntry(const char* path, DWORD access) {
  return CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                     nullptr);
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
  String resolved;
  if (!ResolvePath(path, native, resolved)) return false;
  const DWORD attributes = EntryAttributes(resolved.GetText());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool FileSystem::DirectoryExists(const char* path, bool native) {
  String resolved;
  if (!ResolvePath(path, native, resolved)) return false;
  const DWORD attributes = EntryAttributes(resolved.GetText());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return LeadsToFolder(resolved.GetText());
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool FileSystem::CreateDirectory(const char* path, bool native) {
  String resolved;
  if (!ResolvePath(path, native, resolved)) return false;
  if (InjectedFault(Platform::FaultPoint::kMakeDirectory)) {
    KLOG_WARNING("folder cannot be created: injected fault", resolved, errno);
    return false;
  }
  if (CreateDirectoryA(resolved.GetText(), nullptr)) return true;
  const DWORD error = Win32::LastError();
  if (error == ERROR_ALREADY_EXISTS && DirectoryExists(resolved.GetText(), true)) return true;
  KLOG_WARNING("folder cannot be created", resolved, static_cast<uint32_t>(error));
  SetLastError(error);
  errno = Win32::ErrnoOf(error);
  return false;
}

bool FileSystem::MoveFile(const char* from, const char* to, bool native) {
  String source;
  String destination;
  if (!ResolvePath(from, native, source) || !ResolvePath(to, native, destination)) {
    return false;
  }
  if (InjectedFault(Platform::FaultPoint::kRename)) {
    KLOG_WARNING("file cannot be moved: injected fault", source, destination, errno);
    return false;
  }
  // The data must be on disk before the new name is: otherwise a crash right
  // after the move could leave `to` empty instead of old or new.
  if (!FlushFileData(source.GetText())) {
    KLOG_WARNING("file to be moved cannot be flushed", source,
                 static_cast<uint32_t>(Win32::LastError()));
    return false;
  }
  // One replacing move that returns only once it is on disk.
  if (!MoveFileExA(source.GetText(), destination.GetText(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    KLOG_WARNING("file cannot be moved", source, destination,
                 static_cast<uint32_t>(Win32::LastError()));
    return false;
  }
  return true;
}

bool FileSystem::DeleteFile(const char* path, bool native, DeleteCallback callback, void* context) {
  String resolved;
  if (!ResolvePath(path, native, resolved)) return false;
  if (InjectedFault(Platform::FaultPoint::kDelete)) {
    KLOG_WARNING("file cannot be deleted: injected fault", resolved, errno);
    return false;
  }
  const DWORD attributes = EntryAttributes(resolved.GetText());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = Win32::LastError();
    if (IsNotThere(error)) return true;
    KLOG_WARNING("file cannot be deleted", resolved, static_cast<uint32_t>(error));
    return false;
  }
  if (callback != nullptr && !callback(path, context)) return false;
  // A link to a folder is removed as a folder entry; the folder it leads to
  // is untouched. Real folders are refused.
  const bool folderLink = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                          (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !folderLink) {
    KLOG_WARNING("folder is not deleted as a file", resolved);
    errno = EISDIR;
    return false;
  }
  const bool deleted =
      folderLink ? RemoveDirectoryA(resolved.GetText()) != 0 : DeleteFileA(resolved.GetText()) != 0;
  if (deleted) return true;
  const DWORD error = Win32::LastError();
  if (IsNotThere(error)) return true;
  KLOG_WARNING("file cannot be deleted", resolved, static_cast<uint32_t>(error));
  return false;
}

bool FileSystem::GetIdentity(const char* path, FileIdentity& identity, bool native) {
  String resolved;
  if (!ResolvePath(path, native, resolved)) return false;
  const HANDLE handle = OpenEntry(resolved.GetText(), FILE_READ_ATTRIBUTES);
  if (handle == INVALID_HANDLE_VALUE) {
    Win32::LastError();
    return false;
  }
  const bool known = RegularFileIdentity(handle, identity);
  const DWORD error = GetLastError();
  CloseHandle(handle);
  if (!known) errno = Win32::ErrnoOf(error);
  return known;
}

FileSystem::ConditionalDelete FileSystem::DeleteFileIfIdentical(const char* path,
                                                                const FileIdentity& expected,
                                                                bool native) {
  String resolved;
  if (!ResolvePath(path, native, resolved)) return ConditionalDelete::kFailed;
  if (InjectedFault(Platform::FaultPoint::kDelete)) {
    KLOG_WARNING("file cannot be deleted: injected fault", resolved, errno);
    return ConditionalDelete::kFailed;
  }
  // One handle is examined and then marked for deletion: what is removed is
  // exactly what was examined.
  const HANDLE handle = OpenEntry(resolved.GetText(), DELETE | FILE_READ_ATTRIBUTES);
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
    if (SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition)) {
      outcome = ConditionalDelete::kDeleted;
    } else {
      KLOG_WARNING("file cannot be deleted", resolved, static_cast<uint32_t>(Win32::LastError()));
      outcome = ConditionalDelete::kFailed;
    }
  }
  CloseHandle(handle);
  return outcome;
}

}  // namespace Korvane::OS
