// Whole-file operations on POSIX.
#include "korvane/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/posix/folder_access.h"
#include "framework/src/platform_path.h"
#include "korvane/log.h"
#include "qmt/fault_switch.h"
#include "qmt/injected_fault.h"

namespace Korvane::OS {
namespace {

using Utils::String;

// Flushes an entry of `folder` (a file's data, or with `name` "." the
// folder's list of names) to stable storage. An entry that cannot be opened
// without following a link (a moved link) has nothing of its own to flush.
bool SyncEntry(const FolderAccess& access, int folder, const char* name, int extraFlags) {
  return AsController(access, [&] {
           const int descriptor =
               openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | extraFlags);
           if (descriptor < 0) return errno == ELOOP ? 0 : -1;
           int result;
           do {
             result = fsync(descriptor);
           } while (result != 0 && errno == EINTR);
           const int savedErrno = errno;
           close(descriptor);
           errno = savedErrno;
           return result;
         }) == 0;
}

// Where a path-taking operation acts: the folder of the resolved path, with
// the identity of whoever controls it. Logs a folder that cannot be opened,
// except when it is missing and `quietWhenMissing`.
bool OpenFolderOf(const char* path, bool native, FolderAccess& access, String& resolved,
                  bool quietWhenMissing) {
  if (!ResolvePath(path, native, resolved, true)) return false;
  if (access.Open(resolved.GetText())) return true;
  const int savedErrno = errno;
  if (!quietWhenMissing || (savedErrno != ENOENT && savedErrno != ENOTDIR)) {
    KLOG_WARNING("folder of a path cannot be opened", resolved, savedErrno);
  }
  errno = savedErrno;
  return false;
}

// The identity of what `access` names, examined in its folder without
// following a link; false with errno EINVAL for anything but a regular file.
// Runs with the calling thread's identity: callers take the controller's.
bool EntryIdentity(const FolderAccess& access, FileIdentity& identity) {
  struct stat status {};
  if (fstatat(access.Folder(), access.Name(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(status.st_mode)) {
    errno = EINVAL;
    return false;
  }
  identity.volume = static_cast<uint64_t>(status.st_dev);
  identity.index = static_cast<uint64_t>(status.st_ino);
  identity.size = static_cast<uint64_t>(status.st_size);
  return true;
}

}  // namespace

bool FileSystem::FileExists(const char* path, bool native) {
  String resolved;
  FolderAccess access;
  if (!OpenFolderOf(path, native, access, resolved, true)) return false;
  struct stat status {};
  return AsController(access,
                      [&] {
                        return fstatat(access.Folder(), access.Name(), &status,
                                       AT_SYMLINK_NOFOLLOW);
                      }) == 0 &&
         !S_ISDIR(status.st_mode);
}

bool FileSystem::DirectoryExists(const char* path, bool native) {
  String resolved;
  if (!ResolvePath(path, native, resolved)) return false;
  struct stat status {};
  return stat(resolved.GetText(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool FileSystem::CreateDirectory(const char* path, bool native) {
  String resolved;
  if (!ResolvePath(path, native, resolved)) return false;
  if (InjectedFault(Platform::FaultPoint::kMakeDirectory)) {
    KLOG_WARNING("folder cannot be created: injected fault", resolved, errno);
    return false;
  }
  FolderAccess access;
  if (!access.Open(resolved.GetText())) {
    const int savedErrno = errno;
    if (DirectoryExists(resolved.GetText(), true)) return true;
    KLOG_WARNING("folder cannot be created", resolved, savedErrno);
    errno = savedErrno;
    return false;
  }
  if (AsController(access, [&] { return mkdirat(access.Folder(), access.Name(), 0755); }) == 0) {
    return true;
  }
  const int savedErrno = errno;
  if (savedErrno == EEXIST && DirectoryExists(resolved.GetText(), true)) return true;
  KLOG_WARNING("folder cannot be created", resolved, savedErrno);
  errno = savedErrno;
  return false;
}

bool FileSystem::MoveFile(const char* from, const char* to, bool native) {
  String source;
  String destination;
  FolderAccess sourceAccess;
  FolderAccess destinationAccess;
  if (!OpenFolderOf(from, native, sourceAccess, source, false) ||
      !OpenFolderOf(to, native, destinationAccess, destination, false)) {
    return false;
  }
  if (InjectedFault(Platform::FaultPoint::kRename)) {
    KLOG_WARNING("file cannot be moved: injected fault", source, destination, errno);
    return false;
  }
  // Both folders must be controlled by the same identity: a move is one
  // operation done with one identity.
  if (sourceAccess.SwitchesIdentity() != destinationAccess.SwitchesIdentity() ||
      sourceAccess.Uid() != destinationAccess.Uid()) {
    KLOG_WARNING("file cannot be moved between owners", source, destination);
    errno = EXDEV;
    return false;
  }
  // The data must be on disk before the new name is: otherwise a crash right
  // after the rename could leave `to` empty instead of old or new.
  if (!SyncEntry(sourceAccess, sourceAccess.Folder(), sourceAccess.Name(), 0)) {
    KLOG_WARNING("file to be moved cannot be flushed", source, errno);
    return false;
  }
  if (AsController(sourceAccess, [&] {
        return renameat(sourceAccess.Folder(), sourceAccess.Name(), destinationAccess.Folder(),
                        destinationAccess.Name());
      }) != 0) {
    KLOG_WARNING("file cannot be moved", source, destination, errno);
    return false;
  }
  if (!SyncEntry(destinationAccess, destinationAccess.Folder(), ".", O_DIRECTORY)) {
    KLOG_WARNING("folder of a moved file cannot be flushed", destination, errno);
    return false;
  }
  return true;
}

bool FileSystem::DeleteFile(const char* path, bool native, DeleteCallback callback, void* context) {
  String resolved;
  if (!ResolvePath(path, native, resolved, true)) return false;
  if (InjectedFault(Platform::FaultPoint::kDelete)) {
    KLOG_WARNING("file cannot be deleted: injected fault", resolved, errno);
    return false;
  }
  // The entry is removed from the folder reached now, with the identity of
  // whoever controls it: a folder swapped for a link leads only where that
  // user could delete herself.
  FolderAccess access;
  if (!access.Open(resolved.GetText())) {
    if (errno == ENOENT || errno == ENOTDIR) return true;
    KLOG_WARNING("folder of a file to delete cannot be opened", resolved, errno);
    return false;
  }
  if (callback != nullptr) {
    struct stat status {};
    if (AsController(access, [&] {
          return fstatat(access.Folder(), access.Name(), &status, AT_SYMLINK_NOFOLLOW);
        }) != 0) {
      return errno == ENOENT || errno == ENOTDIR;
    }
    if (!callback(path, context)) return false;
  }
  if (AsController(access, [&] { return unlinkat(access.Folder(), access.Name(), 0); }) == 0 ||
      errno == ENOENT || errno == ENOTDIR) {
    return true;
  }
  KLOG_WARNING("file cannot be deleted", resolved, errno);
  return false;
}

bool FileSystem::GetIdentity(const char* path, FileIdentity& identity, bool native) {
  String resolved;
  FolderAccess access;
  if (!OpenFolderOf(path, native, access, resolved, true)) return false;
  return AsController(access, [&] { return EntryIdentity(access, identity) ? 0 : -1; }) == 0;
}

FileSystem::ConditionalDelete FileSystem::DeleteFileIfIdentical(const char* path,
                                                                const FileIdentity& expected,
                                                                bool native) {
  String resolved;
  if (!ResolvePath(path, native, resolved, true)) return ConditionalDelete::kFailed;
  if (InjectedFault(Platform::FaultPoint::kDelete)) {
    KLOG_WARNING("file cannot be deleted: injected fault", resolved, errno);
    return ConditionalDelete::kFailed;
  }
  FolderAccess access;
  if (!access.Open(resolved.GetText())) {
    if (errno == ENOENT || errno == ENOTDIR) return ConditionalDelete::kMissing;
    KLOG_WARNING("folder of a file to delete cannot be opened", resolved, errno);
    return ConditionalDelete::kFailed;
  }
  // Examined and removed in the one folder opened above, with one identity,
  // back to back: renaming the folder away or putting another file at the
  // name changes what the examination sees.
  FileIdentity found;
  int failure = 0;
  const int removed = AsController(access, [&] {
    if (!EntryIdentity(access, found)) {
      failure = errno;
      return -1;
    }
    if (!(found == expected)) return 1;
    return unlinkat(access.Folder(), access.Name(), 0);
  });
  if (removed == 1) return ConditionalDelete::kDifferent;
  if (removed == 0) return ConditionalDelete::kDeleted;
  if (failure == 0) failure = errno;
  if (failure == ENOENT || failure == ENOTDIR) return ConditionalDelete::kMissing;
  if (failure == EINVAL) return ConditionalDelete::kDifferent;
  KLOG_WARNING("file cannot be deleted", resolved, failure);
  return ConditionalDelete::kFailed;
}

}  // namespace Korvane::OS
