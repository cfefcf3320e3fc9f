// Korvane::OS::FileSystem: existence tests and whole-file operations.
//
// Paths are in Windows form unless `native` is true (see "korvane/path.h").
// Every operation is static, never throws, answers false on failure and logs
// failures other than "not there". Before each real change on disk the
// operation asks the fault switch of "qmt/fault_switch.h" (in builds that
// have it); a call it makes fail does nothing and leaves errno at EIO.
// Thread safety: no state of their own; the file system arbitrates.
#pragma once

#include "korvane/file_identity.h"
#include "korvane/string.h"

namespace Korvane::OS {

class FileSystem {
 public:
  // What `DeleteFileIfIdentical` did.
  enum class ConditionalDelete {
    kDeleted,    // the entry was the expected file and is gone
    kMissing,    // nothing was at the path
    kDifferent,  // something else is at the path (another file, another size, a
                 // link, a folder); it was left alone
    kFailed,     // the entry could not be examined or removed (logged)
  };

  // Asked with the path as given just before an existing entry is deleted;
  // answering false keeps it (and `DeleteFile` answers false).
  using DeleteCallback = bool (*)(const char* path, void* context);

  // True when something other than a folder is at the path: a regular file,
  // a link (also one that leads nowhere or to a folder), a device.
  static bool FileExists(const char* path, bool native = false);
  static bool FileExists(const Utils::String& path, bool native = false) {
    return FileExists(path.GetText(), native);
  }

  // True when the path leads to a folder (links followed).
  static bool DirectoryExists(const char* path, bool native = false);
  static bool DirectoryExists(const Utils::String& path, bool native = false) {
    return DirectoryExists(path.GetText(), native);
  }

  // Creates one folder level (mode 0755 before the umask). True when the
  // folder exists afterwards, also when it was there before.
  static bool CreateDirectory(const char* path, bool native = false);
  static bool CreateDirectory(const Utils::String& path, bool native = false) {
    return CreateDirectory(path.GetText(), native);
  }

  // Renames `from` to `to` in one atomic step, replacing what is at `to`.
  // The moved file's data is flushed to stable storage first and the
  // destination folder afterwards, so after a crash `to` holds either its old
  // or its complete new content.
  static bool MoveFile(const char* from, const char* to, bool native = false);
  static bool MoveFile(const Utils::String& from, const Utils::String& to, bool native = false) {
    return MoveFile(from.GetText(), to.GetText(), native);
  }

  // Removes the entry at the path; a link is removed itself, never what it
  // leads to. True also when nothing is there. Folders are not removed.
  static bool DeleteFile(const char* path, bool native = false, DeleteCallback callback = nullptr,
                         void* context = nullptr);
  static bool DeleteFile(const Utils::String& path, bool native = false,
                         DeleteCallback callback = nullptr, void* context = nullptr) {
    return DeleteFile(path.GetText(), native, callback, context);
  }

  // The identity of the regular file at the path, the final component not
  // followed when it is a link; false (errno ENOENT, or EINVAL for anything
  // that is not a regular file) otherwise.
  static bool GetIdentity(const char* path, FileIdentity& identity, bool native = false);
  static bool GetIdentity(const Utils::String& path, FileIdentity& identity, bool native = false) {
    return GetIdentity(path.GetText(), identity, native);
  }

  // Removes the entry at the path only while it is the regular file
  // `expected` names, with that size. The entry is examined in the very
  // folder it is removed from and right before (POSIX: in the folder opened
  // as whoever controls it; Windows: through one handle that is examined,
  // then marked for deletion), so a file put at the path in between is not
  // what gets removed, except within that last instant on POSIX.
  static ConditionalDelete DeleteFileIfIdentical(const char* path, const FileIdentity& expected,
                                                 bool native = false);
  static ConditionalDelete DeleteFileIfIdentical(const Utils::String& path,
                                                 const FileIdentity& expected,
                                                 bool native = false) {
    return DeleteFileIfIdentical(path.GetText(), expected, native);
  }
};

}  // namespace Korvane::OS
