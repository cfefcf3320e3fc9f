// An open file on POSIX: a descriptor with retrying transfers.
#include "korvane/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "framework/posix/folder_access.h"
#include "framework/src/platform_path.h"
#include "korvane/log.h"
#include "qmt/fault_switch.h"
#include "qmt/injected_fault.h"

namespace Korvane::OS {
namespace {

// One read or write system call moves at most this much, well within ssize_t.
constexpr uint64_t kMaxTransfer = uint64_t{1} << 30;
// Zeros written at a time when a file grows.
constexpr size_t kZeroChunk = 65536;

// Grows the file from `from` to `to` bytes reading as zeros and holding the
// blocks of its size. The size is set first, so that the file never shows
// a size between the two; the zeros are then written over the added range,
// as any program writes a file: its blocks are taken when the page cache
// goes out, and a file removed before then costs no more than such a file
// (a range allocated at once would be freed, and discarded, by the
// removal). 0, or -1 with errno set.
int GrowWithZeros(int descriptor, uint64_t from, uint64_t to) {
  int result;
  do {
    result = ftruncate(descriptor, static_cast<off_t>(to));
  } while (result != 0 && errno == EINTR);
  if (result != 0) return result;
  static const char zeros[kZeroChunk] = {};
  for (uint64_t at = from; at < to;) {
    const size_t chunk = to - at < kZeroChunk ? static_cast<size_t>(to - at) : kZeroChunk;
    const ssize_t put = pwrite(descriptor, zeros, chunk, static_cast<off_t>(at));
    if (put < 0 && errno == EINTR) continue;
    if (put == 0) errno = EIO;
    if (put <= 0) return -1;
    at += static_cast<uint64_t>(put);
  }
  return 0;
}

}  // namespace

File::~File() {
  Close();
}

bool File::Open(const char* path, bool native, OpenMode mode) {
  Close();
  asController = false;
  lastError = 0;
  Utils::String resolved;
  if (!ResolvePath(path, native, resolved, true)) {
    lastError = EINVAL;
    return false;
  }

  // Never blocks on what is at the path (a FIFO, a device); what is not a
  // regular file is refused below.
  int flags = O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  mode_t permissions = 0644;
  Platform::FaultPoint point = Platform::FaultPoint::kCreate;
  switch (mode) {
    case OpenMode::kCreate:
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
    case OpenMode::kCreatePrivate:
      permissions = 0600;
      flags |= O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
      break;
    case OpenMode::kCreateNew:
      flags |= O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW;
      break;
    case OpenMode::kRead:
      flags |= O_RDONLY;
      point = Platform::FaultPoint::kOpen;
      break;
  }
  if (InjectedFault(point)) {
    lastError = errno;
    KLOG_WARNING("file cannot be opened: injected fault", resolved, lastError);
    return false;
  }
  FolderAccess access;
  if (!access.Open(resolved.GetText())) {
    lastError = errno;
    if (mode != OpenMode::kRead || lastError != ENOENT) {
      KLOG_WARNING("folder of a file cannot be opened", resolved, lastError);
    }
    return false;
  }
  // A file in a user's folder is hers to replace with a link: root never
  // follows one there.
  if (access.SwitchesIdentity()) flags |= O_NOFOLLOW;
  int handle = AsController(access, [&] {
    int opened;
    do {
      opened = openat(access.Folder(), access.Name(), flags, permissions);
    } while (opened < 0 && errno == EINTR);
    return opened;
  });
  if (handle < 0) {
    lastError = errno;
    // A missing file is a normal answer for reading; everything else is worth a note.
    if (mode != OpenMode::kRead || lastError != ENOENT) {
      KLOG_WARNING("file cannot be opened", resolved, lastError);
    }
    return false;
  }
  struct stat status {};
  if (fstat(handle, &status) != 0 || !S_ISREG(status.st_mode)) {
    lastError = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    close(handle);
    KLOG_WARNING("file is not a regular file", resolved, lastError);
    return false;
  }
  descriptor = handle;
  asController = access.SwitchesIdentity();
  controllerUid = access.Uid();
  controllerGid = access.Gid();
  return true;
}

bool File::Read(void* destination, uint64_t count, uint64_t* outCount) {
  uint64_t done = 0;
  bool complete = descriptor >= 0 && (destination != nullptr || count == 0);
  while (complete && done < count) {
    const uint64_t chunk = count - done < kMaxTransfer ? count - done : kMaxTransfer;
    const ssize_t got = read(descriptor, static_cast<char*>(destination) + done, chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) KLOG_WARNING("file cannot be read", errno);
    if (got <= 0)
      complete = false;  // an error, or the end of the file
    else
      done += static_cast<uint64_t>(got);
  }
  if (outCount != nullptr) *outCount = done;
  return complete;
}

bool File::Write(const void* source, uint64_t count, uint64_t* outCount) {
  uint64_t done = 0;
  bool complete = descriptor >= 0 && (source != nullptr || count == 0);
  if (complete && InjectedFault(Platform::FaultPoint::kWrite)) {
    KLOG_WARNING("file cannot be written: injected fault", errno);
    complete = false;
  }
  const IdentityScope identity(asController, controllerUid, controllerGid);
  if (complete && !identity.Taken()) {
    KLOG_WARNING("file cannot be written: identity cannot be taken", errno);
    complete = false;
  }
  while (complete && done < count) {
    const uint64_t chunk = count - done < kMaxTransfer ? count - done : kMaxTransfer;
    const ssize_t put = write(descriptor, static_cast<const char*>(source) + done, chunk);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      KLOG_WARNING("file cannot be written", errno);
      complete = false;
    } else {
      done += static_cast<uint64_t>(put);
    }
  }
  if (outCount != nullptr) *outCount = done;
  return complete;
}

uint64_t File::GetPosition() {
  if (descriptor < 0) return 0;
  const off_t position = lseek(descriptor, 0, SEEK_CUR);
  return position < 0 ? 0 : static_cast<uint64_t>(position);
}

bool File::SetPosition(uint64_t offset) {
  if (descriptor < 0 || offset > static_cast<uint64_t>(INT64_MAX)) return false;
  return lseek(descriptor, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

bool File::Resize(uint64_t size) {
  if (descriptor < 0 || size > static_cast<uint64_t>(INT64_MAX)) return false;
  if (InjectedFault(Platform::FaultPoint::kWrite)) {
    KLOG_WARNING("file cannot be resized: injected fault", size, errno);
    return false;
  }
  const IdentityScope identity(asController, controllerUid, controllerGid);
  if (!identity.Taken()) {
    KLOG_WARNING("file cannot be resized: identity cannot be taken", size, errno);
    return false;
  }
  struct stat status {};
  if (fstat(descriptor, &status) != 0) {
    KLOG_WARNING("file cannot be resized", size, errno);
    return false;
  }
  const auto current = static_cast<uint64_t>(status.st_size);
  int result = 0;
  if (size > current) {
    result = GrowWithZeros(descriptor, current, size);
  } else if (size < current) {
    do {
      result = ftruncate(descriptor, static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
  }
  if (result != 0) KLOG_WARNING("file cannot be resized", size, errno);
  return result == 0;
}

bool File::Flush() {
  if (descriptor < 0) return false;
  if (InjectedFault(Platform::FaultPoint::kFlush)) {
    KLOG_WARNING("file cannot be flushed: injected fault", errno);
    return false;
  }
  const IdentityScope identity(asController, controllerUid, controllerGid);
  int result;
  do {
    result = fsync(descriptor);
  } while (result != 0 && errno == EINTR);
  if (result != 0) KLOG_WARNING("file cannot be flushed", errno);
  return result == 0;
}

uint64_t File::GetSize() {
  struct stat status {};
  if (descriptor < 0 || fstat(descriptor, &status) != 0) return 0;
  return static_cast<uint64_t>(status.st_size);
}

bool File::GetIdentity(FileIdentity& identity) {
  struct stat status {};
  if (descriptor < 0 || fstat(descriptor, &status) != 0) return false;
  identity.volume = static_cast<uint64_t>(status.st_dev);
  identity.index = static_cast<uint64_t>(status.st_ino);
  identity.size = static_cast<uint64_t>(status.st_size);
  return true;
}

bool File::Close() {
  if (descriptor < 0) return true;
  const int released = ReleaseHandle();
  const IdentityScope identity(asController, controllerUid, controllerGid);
  // The descriptor is gone after close() whatever it answers, so no retry.
  if (close(released) == 0) return true;
  KLOG_WARNING("file cannot be closed", errno);
  return false;
}

}  // namespace Korvane::OS
