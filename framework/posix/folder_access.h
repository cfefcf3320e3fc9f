// Where a path-taking file operation acts on POSIX, and with whose identity,
// when the process may run as root among users.
//
// The folder that holds the final component is opened component by
// component from "/". The identity to act with is that of the owner of the
// first entry on the way (a folder or a link) that root does not own:
// whoever owns a folder can rearrange everything below it, so nothing below
// it is done with more rights than hers. Links owned by root are followed by
// the walk itself; from the first entry of another owner on, the kernel
// resolves the rest of the folder with that owner's identity, so a link she
// planted leads only where she could go herself. A process that is not root
// acts as itself throughout and never switches.
//
// Ownership: a `FolderAccess` owns its folder descriptor (an O_PATH
// descriptor, closed at destruction); it allocates nothing. Thread safety: an object belongs to
// one thread; `IdentityScope` changes the credentials of the calling thread
// only, never those of the other threads of the process.
#pragma once

#include <limits.h>
#include <sys/types.h>

namespace Korvane::OS {

// Acts with a file system identity on the calling thread: the uid and gid
// for permission checks and new files, with no supplementary groups, so
// that the thread can do no more than that user. Restored at destruction,
// errno preserved. Does nothing when `enabled` is false.
class IdentityScope {
 public:
  IdentityScope(bool enabled, uid_t uid, gid_t gid);
  ~IdentityScope();
  IdentityScope(const IdentityScope&) = delete;
  IdentityScope& operator=(const IdentityScope&) = delete;

  // False when the identity could not be taken (errno EPERM); the thread
  // then keeps its own identity and the caller must not go on.
  bool Taken() const { return taken; }

 private:
  bool active;
  bool taken = true;
  int groupCount = -1;  // saved supplementary groups, -1 when none were saved
  gid_t groups[64] = {};
};

class FolderAccess {
 public:
  FolderAccess() = default;
  ~FolderAccess();
  FolderAccess(const FolderAccess&) = delete;
  FolderAccess& operator=(const FolderAccess&) = delete;

  // Opens the folder of the absolute native `path` and keeps its final
  // component as `Name()`. False with errno set (ENOENT, EACCES, ELOOP,
  // ENOTDIR, ENAMETOOLONG, EINVAL for a path without a final component).
  bool Open(const char* path);

  int Folder() const { return folder; }
  const char* Name() const { return name; }
  // True when operations in the folder must switch identity (the process is
  // root and the folder is a user's).
  bool SwitchesIdentity() const { return switches; }
  uid_t Uid() const { return uid; }
  gid_t Gid() const { return gid; }

 private:
  bool Walk(char* path);

  int folder = -1;
  char name[NAME_MAX + 1] = {};
  uid_t uid = 0;
  gid_t gid = 0;
  bool switches = false;
};

// Runs `operation` (a callable answering an int, negative with errno on
// failure) with the folder's identity; errno is that of the operation.
template <typename Operation>
auto AsController(const FolderAccess& access, Operation operation) -> decltype(operation()) {
  IdentityScope scope(access.SwitchesIdentity(), access.Uid(), access.Gid());
  if (!scope.Taken()) return -1;
  return operation();
}

}  // namespace Korvane::OS
