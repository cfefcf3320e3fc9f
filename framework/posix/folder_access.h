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

// Acts with a file system identity on the calling thread: with `enabled`,
// the uid and gid for permission checks and new files, with no
// supplementary groups, so that the thread can do no more than that user;
// without, the process's own identity. Scopes nest: one whose identity the
// thread already has changes nothing (so that a batch of operations in one
// user's folder switches once), and one of another identity switches and
// gives the enclosing identity back at destruction (so that an operation in
// root's own folders inside a user's batch is root's). Scopes end in the
// reverse order of their start; errno is preserved.
class IdentityScope {
 public:
  IdentityScope(bool enabled, uid_t uid, gid_t gid);
  ~IdentityScope();
  IdentityScope(const IdentityScope&) = delete;
  IdentityScope& operator=(const IdentityScope&) = delete;

  // False when the identity could not be taken (errno EPERM); the thread
  // then keeps the identity it had and the caller must not go on.
  bool Taken() const { return taken; }

 private:
  // The identity the calling thread acts with: its own, or a user's.
  struct ThreadIdentity {
    bool switched = false;
    uid_t uid = 0;
    gid_t gid = 0;
  };
  static constexpr int kMaxGroups = 64;

  // Makes `target` the thread's identity; false when it could not be taken.
  static bool SwitchTo(const ThreadIdentity& target);

  static thread_local ThreadIdentity current;
  // The process's supplementary groups, saved when the thread first leaves
  // its own identity (-1 before), given back when it returns to it.
  static thread_local int ownGroupCount;
  static thread_local gid_t ownGroups[kMaxGroups];

  bool active = false;
  bool taken = true;
  ThreadIdentity enclosing;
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
  // Opens the absolute native folder `path` itself (every component a
  // folder), reached and controlled as above; `Name()` stays empty. False
  // with errno set (ENOENT, EACCES, ELOOP, ENOTDIR, ENAMETOOLONG, EINVAL).
  bool OpenFolder(const char* path);

  int Folder() const { return folder; }
  // Hands the folder's descriptor over to the caller (-1 when not open).
  int ReleaseFolder() {
    const int released = folder;
    folder = -1;
    return released;
  }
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
