// Korvane::OS::Folder: one folder, opened once, in which files are tested,
// created and deleted by name; for work on many files of the same folder.
//
// `Open` reaches the folder as every path-taking call of the framework
// reaches the folder of a file (file.h, file_system.h): a path in Windows
// form unless `native`, every component looked up without regard to letter
// case, and on POSIX walked from "/" so that root's rights reach only as far
// as root owns the entries on the way. The folder then stays open: each
// operation acts on a name inside it (POSIX: fstatat, openat with O_CREAT |
// O_EXCL | O_NOFOLLOW, openat with O_NOFOLLOW | O_NONBLOCK for reading,
// unlinkat), never looks the folder's path up again and
// never follows a link at the name, and runs with the identity of whoever
// controls the folder, as the path-taking calls do. `AsOwner` holds that
// identity while it runs its work, so that a batch of operations in the
// folder, and the writes of the files it creates, switch identity once.
//
// A name is one component (no separator, not "." or ".."), taken exactly as
// given: its letter case is not folded. Failures answer false with errno set
// (a file's `LastError` for `CreateNewFile`) and are logged as the
// path-taking calls log them; creating and deleting ask the fault switch
// first ("qmt/fault_switch.h": kCreate, kDelete, kOpen for reading), as
// `File::CreateNew`, `FileSystem::DeleteFile` and `File::OpenRead` do.
//
// Ownership: the object owns its descriptor until `Close`, the next `Open`
// or destruction; a file it creates owns its own descriptor. Thread safety:
// one thread at a time per object; `AsOwner` changes the identity of the
// calling thread only.
#pragma once

#include <cstdint>
#include <type_traits>

#include "korvane/file.h"
#include "korvane/file_identity.h"
#include "korvane/file_system.h"
#include "korvane/string.h"

namespace Korvane::OS {

class Folder {
 public:
  Folder() = default;
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // Opens the folder at `path`. False (errno set, logged unless the folder
  // is missing) when it cannot be reached.
  bool Open(const char* path, bool native = false);
  bool Open(const Utils::String& path, bool native = false) { return Open(path.GetText(), native); }
  // Opens the folder `name` (one component, in the form of `parent`'s path,
  // its letter case resolved as `Open` resolves a component) inside the
  // open folder `parent`, reached and controlled as `Open` of the joined
  // path reaches it, without walking `parent`'s path again: inside a
  // folder a user controls, with her identity (POSIX: looked up relative to
  // `parent`'s descriptor, the listing for the letter case read as her
  // too); inside one of root's, as `Open` walks. Cheap for the many
  // folders of one parent. False (errno set) as for `Open`, EINVAL when
  // `parent` is not open or `name` is no plain component.
  bool OpenIn(const Folder& parent, const char* name);
  void Close();
  bool IsOpen() const { return opened; }

  // True when something other than a folder is at `name`; a link counts
  // and is not followed.
  bool FileExists(const char* name) const;
  // Creates `name` as a new regular file (never over anything at the name,
  // never through a link) and opens it into `file` for reading and writing,
  // with the folder's identity kept for the file's later operations.
  bool CreateNewFile(const char* name, File& file) const;
  // Opens the regular file at `name` for reading, never through a link and
  // never waiting on what is there (a FIFO, a device), with the folder's
  // identity kept for the file's later operations. `file.LastError()` is
  // ENOENT when nothing is at the name, ELOOP for a link (POSIX), EISDIR or
  // EINVAL for what is no regular file.
  bool OpenFileRead(const char* name, File& file) const;
  // The identity of the regular file at `name` (a link is not followed);
  // false for anything else or when nothing is there.
  bool GetIdentity(const char* name, FileIdentity& identity) const;
  // Deletes the entry `name` (never a folder); true when nothing is there
  // afterwards.
  bool DeleteFile(const char* name) const;
  // Deletes `name` only while it is the regular file `expected` names, with
  // that size: examined (a link not followed) and removed back to back in
  // this folder, as `FileSystem::DeleteFileIfIdentical` does for a path.
  FileSystem::ConditionalDelete DeleteFileIfIdentical(const char* name,
                                                      const FileIdentity& expected) const;

  // Runs `work` (a callable without arguments) with the folder's identity
  // held throughout; false, without running it, when the identity cannot be
  // taken (or the folder is not open).
  template <typename Work>
  bool AsOwner(Work&& work) const {
    return RunAsOwner(
        [](void* context) { (*static_cast<std::remove_reference_t<Work>*>(context))(); }, &work);
  }

 private:
  bool RunAsOwner(void (*run)(void*), void* context) const;
  // POSIX: opens `name` inside the folder with `flags` (and `mode` when it
  // creates) as the folder's controller, after the fault switch's `point`;
  // the descriptor, or -1 with `file.LastError()` set and the failure logged
  // (not a missing file when `quietWhenMissing`; `file` is closed first).
  // `Adopt` hands a descriptor so opened to `file`.
  int OpenInside(const char* name, int flags, unsigned mode, int point, bool quietWhenMissing,
                 File& file) const;
  void Adopt(int handle, File& file) const;

  bool opened = false;
  // The native path of the folder, for the logs (and for the backend that
  // acts by path).
  Utils::String nativePath;
  // POSIX: the folder's descriptor and the identity of its controller.
  int descriptor = -1;
  bool asController = false;
  uint32_t controllerUid = 0;
  uint32_t controllerGid = 0;
};

}  // namespace Korvane::OS
