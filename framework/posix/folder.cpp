// A folder opened once on POSIX: operations by name inside its descriptor,
// with the identity of whoever controls it.
#include "korvane/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "framework/posix/folder_access.h"
#include "framework/src/case_folding.h"
#include "framework/src/path_text.h"
#include "korvane/log.h"
#include "korvane/path.h"
#include "qmt/fault_switch.h"
#include "qmt/injected_fault.h"

namespace Korvane::OS {
namespace {

// One component: not empty, no separator, not "." or "..".
bool IsPlainName(const char* name) {
  return name != nullptr && *name != '\0' && std::strchr(name, '/') == nullptr &&
         std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// The identity of the regular file at `name` in `folder`, a link not
// followed; false (errno ENOENT, or EINVAL for what is no regular file).
bool IdentityAt(int folder, const char* name, FileIdentity& identity) {
  struct stat status {};
  if (fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(status.st_mode)) {
    errno = EINVAL;
    return false;
  }
  identity = {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
              static_cast<uint64_t>(status.st_size)};
  return true;
}

// The spelling of the component `name` inside `folder`, as a path's
// component is resolved (see "korvane/path.h"): `name` itself when an entry
// has exactly that name, else the first entry in byte order whose name
// matches when folded (framework/src/case_folding.h). False with errno set (ENOENT when
// no entry matches). Runs with the caller's identity.
bool ResolveName(int folder, const char* name, char (&resolved)[NAME_MAX + 1]) {
  struct stat status {};
  if (std::strlen(name) > NAME_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
    std::strcpy(resolved, name);
    return true;
  }
  if (errno != ENOENT) return false;
  const int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return false;
  DIR* entries = fdopendir(listing);
  if (entries == nullptr) {
    const int saved = errno;
    close(listing);
    errno = saved;
    return false;
  }
  bool found = false;
  while (const dirent* entry = readdir(entries)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0 ||
        !Text::EqualsFolded(entry->d_name, name)) {
      continue;
    }
    if (!found || std::strcmp(entry->d_name, resolved) < 0) std::strcpy(resolved, entry->d_name);
    found = true;
  }
  closedir(entries);
  errno = found ? 0 : ENOENT;
  return found;
}

}  // namespace

Folder::~Folder() {
  Close();
}

void Folder::Close() {
  if (descriptor >= 0) {
    const int saved = errno;
    close(descriptor);
    errno = saved;
  }
  descriptor = -1;
  opened = false;
  asController = false;
}

bool Folder::Open(const char* path, bool native) {
  Close();
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  if (native ? !nativePath.Set(path) : !Path::ToNativePath(path, nativePath, false)) {
    KLOG_WARNING("path cannot be mapped to a native path", path);
    errno = EINVAL;
    return false;
  }
  FolderAccess access;
  if (!access.OpenFolder(nativePath.GetText())) {
    const int savedErrno = errno;
    if (savedErrno != ENOENT && savedErrno != ENOTDIR) {
      KLOG_WARNING("folder cannot be opened", nativePath, savedErrno);
    }
    errno = savedErrno;
    return false;
  }
  descriptor = access.ReleaseFolder();
  asController = access.SwitchesIdentity();
  controllerUid = access.Uid();
  controllerGid = access.Gid();
  opened = true;
  return true;
}

bool Folder::OpenIn(const Folder& parent, const char* name) {
  Close();
  if (!parent.opened || !IsPlainName(name)) {
    errno = EINVAL;
    return false;
  }
  char resolved[NAME_MAX + 1];
  int child = -1;
  {
    const IdentityScope identity(parent.asController, parent.controllerUid, parent.controllerGid);
    if (!identity.Taken()) return false;
    if (!ResolveName(parent.descriptor, name, resolved)) return false;
    // Below the first entry root does not own, the kernel resolves with
    // the controller's identity, as the walk of `Open` leaves it to; a
    // process that is not root acts as itself throughout.
    if (parent.asController || geteuid() != 0) {
      child = openat(parent.descriptor, resolved, O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (child < 0) return false;
    }
  }
  Utils::String path(parent.nativePath);
  if (path.IsNull() || !Path::Join(path, resolved, true)) {
    if (child >= 0) close(child);
    errno = ENOMEM;
    return false;
  }
  // Inside root's folder the entry's owner decides who controls it, as the
  // walk from "/" decides it.
  if (child < 0) return Open(path, true);
  nativePath = std::move(path);
  descriptor = child;
  asController = parent.asController;
  controllerUid = parent.controllerUid;
  controllerGid = parent.controllerGid;
  opened = true;
  return true;
}

bool Folder::RunAsOwner(void (*run)(void*), void* context) const {
  if (!opened) return false;
  const IdentityScope identity(asController, controllerUid, controllerGid);
  if (!identity.Taken()) {
    KLOG_WARNING("folder's identity cannot be taken", nativePath, errno);
    return false;
  }
  run(context);
  return true;
}

bool Folder::FileExists(const char* name) const {
  if (!opened || !IsPlainName(name)) return false;
  struct stat status {};
  const IdentityScope identity(asController, controllerUid, controllerGid);
  return identity.Taken() && fstatat(descriptor, name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         !S_ISDIR(status.st_mode);
}

bool Folder::GetIdentity(const char* name, FileIdentity& identity) const {
  if (!opened || !IsPlainName(name)) return false;
  const IdentityScope scope(asController, controllerUid, controllerGid);
  return scope.Taken() && IdentityAt(descriptor, name, identity);
}

int Folder::OpenInside(const char* name, int flags, unsigned mode, int point, bool quietWhenMissing,
                       File& file) const {
  file.Close();
  file.lastError = 0;
  if (!opened || !IsPlainName(name)) {
    file.lastError = EINVAL;
    return -1;
  }
  if (InjectedFault(static_cast<Platform::FaultPoint>(point))) {
    file.lastError = errno;
    KLOG_WARNING("file cannot be opened: injected fault", nativePath, name, file.lastError);
    return -1;
  }
  int handle = -1;
  {
    const IdentityScope identity(asController, controllerUid, controllerGid);
    if (identity.Taken()) {
      do {
        handle = openat(descriptor, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                        static_cast<mode_t>(mode));
      } while (handle < 0 && errno == EINTR);
    }
  }
  if (handle < 0) {
    file.lastError = errno;
    if (!quietWhenMissing || file.lastError != ENOENT) {
      KLOG_WARNING("file cannot be opened", nativePath, name, file.lastError);
    }
  }
  return handle;
}

void Folder::Adopt(int handle, File& file) const {
  file.descriptor = handle;
  file.asController = asController;
  file.controllerUid = controllerUid;
  file.controllerGid = controllerGid;
}

bool Folder::CreateNewFile(const char* name, File& file) const {
  const int handle = OpenInside(name, O_RDWR | O_CREAT | O_EXCL, 0644,
                                static_cast<int>(Platform::FaultPoint::kCreate), false, file);
  if (handle < 0) return false;
  Adopt(handle, file);
  return true;
}

bool Folder::OpenFileRead(const char* name, File& file) const {
  const int handle =
      OpenInside(name, O_RDONLY, 0, static_cast<int>(Platform::FaultPoint::kOpen), true, file);
  if (handle < 0) return false;
  struct stat status {};
  if (fstat(handle, &status) != 0 || !S_ISREG(status.st_mode)) {
    file.lastError = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    close(handle);
    KLOG_WARNING("file is not a regular file", nativePath, name, file.lastError);
    return false;
  }
  Adopt(handle, file);
  return true;
}

FileSystem::ConditionalDelete Folder::DeleteFileIfIdentical(const char* name,
                                                            const FileIdentity& expected) const {
  using Outcome = FileSystem::ConditionalDelete;
  if (!opened || !IsPlainName(name)) {
    errno = EINVAL;
    return Outcome::kFailed;
  }
  if (InjectedFault(Platform::FaultPoint::kDelete)) {
    KLOG_WARNING("file cannot be deleted: injected fault", nativePath, name, errno);
    return Outcome::kFailed;
  }
  // Examined and removed with one identity, back to back, in the folder
  // opened once: another file put at the name, or the folder renamed away,
  // changes what the examination sees.
  int failure = 0;
  {
    const IdentityScope identity(asController, controllerUid, controllerGid);
    FileIdentity found;
    if (!identity.Taken() || !IdentityAt(descriptor, name, found)) {
      failure = errno;
    } else if (!(found == expected)) {
      return Outcome::kDifferent;
    } else if (unlinkat(descriptor, name, 0) == 0) {
      return Outcome::kDeleted;
    } else {
      failure = errno;
    }
  }
  if (failure == ENOENT) return Outcome::kMissing;
  if (failure == EINVAL) return Outcome::kDifferent;
  KLOG_WARNING("file cannot be deleted", nativePath, name, failure);
  return Outcome::kFailed;
}

bool Folder::DeleteFile(const char* name) const {
  if (!opened || !IsPlainName(name)) {
    errno = EINVAL;
    return false;
  }
  if (InjectedFault(Platform::FaultPoint::kDelete)) {
    KLOG_WARNING("file cannot be deleted: injected fault", nativePath, name, errno);
    return false;
  }
  const IdentityScope identity(asController, controllerUid, controllerGid);
  if (identity.Taken() && (unlinkat(descriptor, name, 0) == 0 || errno == ENOENT)) return true;
  KLOG_WARNING("file cannot be deleted", nativePath, name, errno);
  return false;
}

}  // namespace Korvane::OS
