// A folder opened once on POSIX: operations by name inside its descriptor,
// with the identity of whoever controls it.
#include "korvane/folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/posix/folder_access.h"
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
  struct stat status {};
  const IdentityScope scope(asController, controllerUid, controllerGid);
  if (!scope.Taken() || fstatat(descriptor, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(status.st_mode)) {
    errno = EINVAL;
    return false;
  }
  identity = {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino),
              static_cast<uint64_t>(status.st_size)};
  return true;
}

bool Folder::CreateNewFile(const char* name, File& file) const {
  file.Close();
  file.lastError = 0;
  if (!opened || !IsPlainName(name)) {
    file.lastError = EINVAL;
    return false;
  }
  if (InjectedFault(Platform::FaultPoint::kCreate)) {
    file.lastError = errno;
    KLOG_WARNING("file cannot be opened: injected fault", nativePath, name, file.lastError);
    return false;
  }
  int handle = -1;
  {
    const IdentityScope identity(asController, controllerUid, controllerGid);
    if (identity.Taken()) {
      do {
        handle = openat(descriptor, name,
                        O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY,
                        0644);
      } while (handle < 0 && errno == EINTR);
    }
  }
  if (handle < 0) {
    file.lastError = errno;
    KLOG_WARNING("file cannot be opened", nativePath, name, file.lastError);
    return false;
  }
  file.descriptor = handle;
  file.asController = asController;
  file.controllerUid = controllerUid;
  file.controllerGid = controllerGid;
  return true;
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
