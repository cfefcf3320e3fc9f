// Whole-file operations on POSIX.
#include "korvane/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "injected_fault.h"
#include "korvane/log.h"
#include "platform_path.h"
#include "qmt/platform.h"

namespace Korvane::OS {
namespace {

using Utils::String;

// Flushes an entry (a file's data, or a folder's list of names) to stable
// storage. An entry that cannot be opened without following a link (a moved
// link) has nothing of its own to flush.
bool SyncEntry(const char* path, int extraFlags) {
  const int descriptor = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | extraFlags);
  if (descriptor < 0) return errno == ELOOP;
  int result;
  do {
    result = fsync(descriptor);
  } while (result != 0 && errno == EINTR);
  const int savedErrno = errno;
  close(descriptor);
  errno = savedErrno;
  return result == 0;
}

// The folder that holds `path`, for flushing its list of names.
bool ParentFolder(const String& path, String& folder) {
  const char* text = path.GetText();
  const char* slash = std::strrchr(text, '/');
  if (slash == nullptr) return folder.Set(".");
  if (slash == text) return folder.Set("/");
  return folder.Set(text, static_cast<int32_t>(slash - text));
}

}  // namespace

bool FileSystem::FileExists(const char* path, bool native) {
  String resolved;
  if (!ResolvePath(path, native, resolved)) return false;
  struct stat status {};
  return lstat(resolved.GetText(), &status) == 0 && !S_ISDIR(status.st_mode);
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
  if (mkdir(resolved.GetText(), 0755) == 0) return true;
  const int savedErrno = errno;
  if (savedErrno == EEXIST && DirectoryExists(resolved.GetText(), true)) return true;
  KLOG_WARNING("folder cannot be created", resolved, savedErrno);
  errno = savedErrno;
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
  // after the rename could leave `to` empty instead of old or new.
  if (!SyncEntry(source.GetText(), 0)) {
    KLOG_WARNING("file to be moved cannot be flushed", source, errno);
    return false;
  }
  if (rename(source.GetText(), destination.GetText()) != 0) {
    KLOG_WARNING("file cannot be moved", source, destination, errno);
    return false;
  }
  String folder;
  if (!ParentFolder(destination, folder) || !SyncEntry(folder.GetText(), O_DIRECTORY)) {
    KLOG_WARNING("folder of a moved file cannot be flushed", destination, errno);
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
  if (callback != nullptr) {
    struct stat status {};
    if (lstat(resolved.GetText(), &status) != 0) return errno == ENOENT || errno == ENOTDIR;
    if (!callback(path, context)) return false;
  }
  if (unlink(resolved.GetText()) == 0 || errno == ENOENT || errno == ENOTDIR) return true;
  KLOG_WARNING("file cannot be deleted", resolved, errno);
  return false;
}

}  // namespace Korvane::OS
