// Opening the folder of a path component by component, and acting in it
// with the identity of the user who controls it.
#include "framework/posix/folder_access.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Korvane::OS {
namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

// The folder components still to walk, as text with '/' between them; a
// link's target goes in front of what remains.
class Pending {
 public:
  explicit Pending(const char* path) { Prepend(path, ""); }

  // The next component other than "." into `component`; false at the end
  // and at a component too long for a name (`TooLong` then tells).
  bool Next(char (&component)[NAME_MAX + 1]) {
    for (;;) {
      while (text[at] == '/') ++at;
      if (text[at] == '\0') return false;
      size_t length = 0;
      while (text[at + length] != '\0' && text[at + length] != '/') ++length;
      if (length > NAME_MAX) {
        tooLong = true;
        return false;
      }
      std::memcpy(component, text + at, length);
      component[length] = '\0';
      at += length;
      if (std::strcmp(component, ".") != 0) return true;
    }
  }
  bool TooLong() const { return tooLong; }
  // Puts back a component that `Next` gave.
  void Unread(const char* component) { at -= std::strlen(component); }
  // What remains, from the current position.
  const char* Rest() const { return text + at; }
  // Puts `target` in front of what remains; false (ENAMETOOLONG) when the
  // whole does not fit.
  bool Prepend(const char* target, const char* rest) {
    const size_t targetLength = std::strlen(target);
    const size_t restLength = std::strlen(rest);
    if (targetLength + restLength + 2 > sizeof text) {
      errno = ENAMETOOLONG;
      return false;
    }
    std::memmove(text + targetLength + 1, rest, restLength + 1);
    std::memcpy(text, target, targetLength);
    text[targetLength] = '/';
    at = 0;
    return true;
  }

 private:
  char text[2 * PATH_MAX] = {};
  size_t at = 0;
  bool tooLong = false;
};

void CloseKeepingErrno(int descriptor) {
  const int saved = errno;
  if (descriptor >= 0) close(descriptor);
  errno = saved;
}

int OpenRoot() {
  return open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// The thread's own credentials: the raw system calls change the calling
// thread only, where the C library's wrappers would change every thread.
long ThreadSetGroups(int count, const gid_t* groups) {
  return syscall(SYS_setgroups, count, groups);
}

}  // namespace

thread_local IdentityScope::ThreadIdentity IdentityScope::current;
thread_local int IdentityScope::ownGroupCount = -1;
thread_local gid_t IdentityScope::ownGroups[IdentityScope::kMaxGroups] = {};

bool IdentityScope::SwitchTo(const ThreadIdentity& target) {
  if (!target.switched) {
    setfsuid(geteuid());
    setfsgid(getegid());
    if (ownGroupCount >= 0) ThreadSetGroups(ownGroupCount, ownGroups);
    current = target;
    return true;
  }
  if (!current.switched) {
    ownGroupCount = getgroups(kMaxGroups, ownGroups);
    if (ownGroupCount < 0 || ThreadSetGroups(0, nullptr) != 0) {
      ownGroupCount = -1;
      return false;
    }
  }
  // setfsgid and setfsuid answer the previous value and report no error; a
  // second call with an invalid id reads back what is in force.
  setfsgid(target.gid);
  setfsuid(target.uid);
  current = target;
  return static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) == target.uid &&
         static_cast<gid_t>(setfsgid(static_cast<gid_t>(-1))) == target.gid;
}

IdentityScope::IdentityScope(bool enabled, uid_t uid, gid_t gid) {
  const ThreadIdentity target = enabled ? ThreadIdentity{true, uid, gid} : ThreadIdentity{};
  if (target.switched == current.switched &&
      (!target.switched || (target.uid == current.uid && target.gid == current.gid))) {
    return;  // the thread already acts with this identity
  }
  const int saved = errno;
  enclosing = current;
  const bool wasSwitched = current.switched;
  if (SwitchTo(target)) {
    active = true;
    errno = saved;
    return;
  }
  // Nothing changed when the groups could not be dropped; otherwise the
  // destructor gives the enclosing identity back.
  active = wasSwitched || current.switched;
  taken = false;
  errno = EPERM;
}

IdentityScope::~IdentityScope() {
  if (!active) return;
  const int saved = errno;
  SwitchTo(enclosing);
  errno = saved;
}

FolderAccess::~FolderAccess() {
  CloseKeepingErrno(folder);
}

bool FolderAccess::Open(const char* path) {
  CloseKeepingErrno(folder);
  folder = -1;
  name[0] = '\0';
  const size_t length = path == nullptr ? 0 : std::strlen(path);
  if (length == 0 || path[0] != '/') {
    errno = EINVAL;
    return false;
  }
  if (length >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  char parent[PATH_MAX];
  std::memcpy(parent, path, length + 1);
  size_t end = length;
  while (end > 1 && parent[end - 1] == '/') --end;
  parent[end] = '\0';
  char* slash = std::strrchr(parent, '/');
  const char* leaf = slash + 1;
  if (std::strlen(leaf) > NAME_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (*leaf == '\0' || std::strcmp(leaf, ".") == 0 || std::strcmp(leaf, "..") == 0) {
    errno = EINVAL;
    return false;
  }
  std::strcpy(name, leaf);
  slash[slash == parent ? 1 : 0] = '\0';
  if (geteuid() != 0) {
    // Not root: the kernel already limits everything to this user.
    uid = geteuid();
    gid = getegid();
    switches = false;
    folder = open(parent, O_PATH | O_DIRECTORY | O_CLOEXEC);
    return folder >= 0;
  }
  return Walk(parent);
}

bool FolderAccess::OpenFolder(const char* path) {
  CloseKeepingErrno(folder);
  folder = -1;
  name[0] = '\0';
  const size_t length = path == nullptr ? 0 : std::strlen(path);
  if (length == 0 || path[0] != '/') {
    errno = EINVAL;
    return false;
  }
  if (length >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  char copy[PATH_MAX];
  std::memcpy(copy, path, length + 1);
  if (geteuid() != 0) {
    uid = geteuid();
    gid = getegid();
    switches = false;
    folder = open(copy, O_PATH | O_DIRECTORY | O_CLOEXEC);
    return folder >= 0;
  }
  return Walk(copy);
}

bool FolderAccess::Walk(char* path) {
  Pending pending(path);
  int current = OpenRoot();
  if (current < 0) return false;
  int links = 0;
  struct stat status {};
  if (fstat(current, &status) != 0) {
    CloseKeepingErrno(current);
    return false;
  }
  char component[NAME_MAX + 1];
  while (status.st_uid == 0 && pending.Next(component)) {
    const int next = openat(current, component, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 || fstat(next, &status) != 0) {
      CloseKeepingErrno(next);
      CloseKeepingErrno(current);
      return false;
    }
    if (status.st_uid != 0) {
      // This entry and everything below it are its owner's to resolve.
      close(next);
      pending.Unread(component);
      break;
    }
    if (S_ISLNK(status.st_mode)) {
      char target[PATH_MAX];
      const ssize_t length = readlinkat(next, "", target, sizeof target - 1);
      CloseKeepingErrno(next);
      if (length >= 0 && ++links > kMaxLinks) errno = ELOOP;
      if (length < 0 || links > kMaxLinks) {
        CloseKeepingErrno(current);
        return false;
      }
      target[length] = '\0';
      char rest[PATH_MAX];
      if (std::strlen(pending.Rest()) >= sizeof rest) {
        close(current);
        errno = ENAMETOOLONG;
        return false;
      }
      std::strcpy(rest, pending.Rest());
      if (!pending.Prepend(target, rest)) {
        CloseKeepingErrno(current);
        return false;
      }
      if (target[0] == '/') {
        close(current);
        current = OpenRoot();
        if (current < 0 || fstat(current, &status) != 0) {
          CloseKeepingErrno(current);
          return false;
        }
      }
      continue;
    }
    if (!S_ISDIR(status.st_mode)) {
      close(next);
      close(current);
      errno = ENOTDIR;
      return false;
    }
    close(current);
    current = next;
  }
  if (pending.TooLong()) {
    close(current);
    errno = ENAMETOOLONG;
    return false;
  }
  if (status.st_uid == 0) {
    uid = 0;
    gid = 0;
    switches = false;
    folder = current;
    return true;
  }
  uid = status.st_uid;
  gid = status.st_gid;
  switches = true;
  char rest[2 * PATH_MAX + 2] = ".";
  std::strcat(rest, "/");
  std::strcat(rest, pending.Rest());
  folder =
      AsController(*this, [&] { return openat(current, rest, O_PATH | O_DIRECTORY | O_CLOEXEC); });
  CloseKeepingErrno(current);
  return folder >= 0;
}

}  // namespace Korvane::OS
