// Korvane::OS::File: one open file, used as a `Stream` for saving and
// loading and as the target of decoy contents.
//
// Paths are in Windows form unless `native` is true (see "korvane/path.h").
// Ownership: the object owns its descriptor from a successful open until
// `Close`, `ReleaseHandle` or destruction; opening again closes the previous
// descriptor first. Not copyable.
// Transfers retry on interruptions and short counts; nothing throws, failures
// answer false and are logged. Creating, opening, writing (and resizing) and
// flushing first ask the fault switch of "qmt/fault_switch.h" (in builds
// that have it); a call it makes fail does nothing and leaves errno at EIO.
// Only regular files are opened: anything else at the path (a folder, a
// FIFO, a device) is refused without waiting on it.
// Identity (POSIX): when the process runs as root and the file's folder is
// controlled by a user, the file is opened, written, resized, flushed and
// closed with that user's file system identity on the calling thread, and a
// link at the final component is never followed (see
// framework/posix/folder_access.h for who controls a folder).
// Thread safety: one thread at a time per object.
#pragma once

#include <cstdint>
#include <utility>

#include "korvane/file_identity.h"
#include "korvane/stream.h"
#include "korvane/string.h"

namespace Korvane::OS {

class File : public Stream {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() override;

  bool Read(void* destination, uint64_t count, uint64_t* outCount) override;
  bool Write(const void* source, uint64_t count, uint64_t* outCount) override;
  // 0 when closed.
  uint64_t GetPosition() override;
  bool SetPosition(uint64_t offset) override;

  // Opens for reading and writing, creating the file (mode 0644 before the
  // umask) or truncating an existing one.
  bool Create(const char* path, bool native = false) {
    return Open(path, native, OpenMode::kCreate);
  }
  bool Create(const Utils::String& path, bool native = false) {
    return Create(path.GetText(), native);
  }
  // Opens for reading and writing a file that this call creates: fails when
  // anything, a link included, is already at the path.
  bool CreateNew(const char* path, bool native = false) {
    return Open(path, native, OpenMode::kCreateNew);
  }
  bool CreateNew(const Utils::String& path, bool native = false) {
    return CreateNew(path.GetText(), native);
  }
  // As `CreateNew`, for a file only its owner may read or write (mode 0600
  // on POSIX).
  bool CreateNewPrivate(const char* path, bool native = false) {
    return Open(path, native, OpenMode::kCreatePrivate);
  }
  bool CreateNewPrivate(const Utils::String& path, bool native = false) {
    return CreateNewPrivate(path.GetText(), native);
  }
  // Opens an existing file for reading.
  bool OpenRead(const char* path, bool native = false) {
    return Open(path, native, OpenMode::kRead);
  }
  bool OpenRead(const Utils::String& path, bool native = false) {
    return OpenRead(path.GetText(), native);
  }

  // Sets the size; bytes added beyond the old end read as zeros and take
  // their blocks on disk (POSIX: the size is set at once, then the zeros
  // are written over the added range), so a grown file is not sparse.
  // The position is unchanged.
  bool Resize(uint64_t size);
  // Flushes the file's data to stable storage.
  bool Flush();
  // 0 when closed or unknown.
  uint64_t GetSize();
  // The open file's identity and current size; false when closed or when the
  // system cannot tell.
  bool GetIdentity(FileIdentity& identity);
  // Idempotent; false only when closing reported an error.
  bool Close();
  bool IsOpen() const { return descriptor >= 0; }
  // The errno value of the last open that failed (EEXIST when something is
  // already at the path of `CreateNew`), 0 after one that succeeded. Kept
  // here because whatever runs after the failure, a host's log callback
  // included, may change errno.
  int LastError() const { return lastError; }
  // The descriptor, -1 when closed. Still owned by the object.
  int NativeHandle() const { return descriptor; }
  // Hands the descriptor over to the caller (-1 when closed); the object is
  // closed afterwards.
  int ReleaseHandle() { return std::exchange(descriptor, -1); }

 private:
  // A folder opened once creates its files itself (korvane/folder.h).
  friend class Folder;

  enum class OpenMode { kCreate, kCreateNew, kCreatePrivate, kRead };
  bool Open(const char* path, bool native, OpenMode mode);

  int descriptor = -1;
  int lastError = 0;
  // The identity the file was opened with, taken again for every later
  // operation on it (POSIX, when root acts in a user's folder).
  bool asController = false;
  uint32_t controllerUid = 0;
  uint32_t controllerGid = 0;
};

}  // namespace Korvane::OS
