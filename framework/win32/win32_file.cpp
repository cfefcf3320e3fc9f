// An open file on Windows: a handle from CreateFileW, kept as a C runtime
// descriptor (_open_osfhandle) so that the interface matches every platform.
// Transfers go straight to the handle; the C runtime only owns it.
// A file is created in a folder reached by the checked walk of
// framework/win32/win32_folder_walk.h; a private file gets the descriptor of
// framework/win32/win32_security.h. Reading opens the long path as it is.
#include "korvane/file.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdint>

#include "framework/src/platform_path.h"
#include "framework/win32/win32_folder_walk.h"
#include "framework/win32/win32_security.h"
#include "framework/win32/win32_support.h"
#include "korvane/log.h"
#include "qmt/fault_switch.h"
#include "qmt/injected_fault.h"

namespace Korvane::OS {
namespace {

// One ReadFile or WriteFile call moves at most this much, within a DWORD.
constexpr uint64_t kMaxTransfer = uint64_t{1} << 30;

HANDLE HandleOf(int descriptor) {
  return descriptor < 0 ? INVALID_HANDLE_VALUE
                        : reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
}

}  // namespace

File::~File() {
  Close();
}

bool File::Open(const char* path, bool native, OpenMode mode) {
  return Win32::UnlessOutOfMemory(false, [&]() -> bool {
    Close();
    lastError = 0;
    Utils::String resolved;
    if (!ResolvePath(path, native, resolved)) {
      lastError = EINVAL;
      return false;
    }

    DWORD access = GENERIC_READ | GENERIC_WRITE;
    DWORD disposition = CREATE_ALWAYS;
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    int descriptorFlags = _O_BINARY;
    Platform::FaultPoint point = Platform::FaultPoint::kCreate;
    switch (mode) {
      case OpenMode::kCreate:
        break;
      case OpenMode::kCreateNew:
      case OpenMode::kCreatePrivate:
        // CREATE_NEW fails when any entry has the name; not following a
        // reparse point makes sure a link there is never what gets opened.
        disposition = CREATE_NEW;
        flags |= FILE_FLAG_OPEN_REPARSE_POINT;
        break;
      case OpenMode::kRead:
        access = GENERIC_READ;
        disposition = OPEN_EXISTING;
        descriptorFlags |= _O_RDONLY;
        point = Platform::FaultPoint::kOpen;
        break;
    }
    if (InjectedFault(point)) {
      lastError = errno;
      KLOG_WARNING("file cannot be opened: injected fault", resolved, errno);
      return false;
    }
    // The walk's folders stay open until the file is.
    Win32::FolderWalk walk;
    std::wstring longPath;
    const bool reached = mode == OpenMode::kRead
                             ? Win32::LongPath(resolved.GetText(), longPath)
                             : walk.Open(native ? nullptr : path, resolved.GetText());
    if (!reached) {
      const DWORD error = mode == OpenMode::kRead ? ERROR_INVALID_NAME : Win32::LastError();
      Win32::SetError(error);
      lastError = errno;
      KLOG_WARNING("folder of a file cannot be reached", resolved, static_cast<uint32_t>(error));
      return false;
    }
    if (mode != OpenMode::kRead) longPath = walk.Path();
    Win32::PrivateSecurity security;
    if (mode == OpenMode::kCreatePrivate && !security.Build()) {
      const DWORD error = Win32::LastError();
      lastError = errno;
      KLOG_WARNING("private file's security cannot be made", resolved,
                   static_cast<uint32_t>(error));
      return false;
    }
    const HANDLE handle = CreateFileW(
        longPath.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        mode == OpenMode::kCreatePrivate ? security.Attributes() : nullptr, disposition, flags,
        nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = Win32::LastError();
      lastError = errno;
      // A missing file is a normal answer for reading; everything else is worth a note.
      if (mode != OpenMode::kRead || errno != ENOENT) {
        KLOG_WARNING("file cannot be opened", resolved, static_cast<uint32_t>(error));
      }
      return false;
    }
    // Only a file on a disk: a pipe or a device named by a rules file is not read.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
      CloseHandle(handle);
      lastError = EINVAL;
      KLOG_WARNING("not a regular file", resolved);
      return false;
    }
    const int opened = _open_osfhandle(reinterpret_cast<intptr_t>(handle), descriptorFlags);
    if (opened < 0) {
      lastError = errno;
      KLOG_WARNING("file descriptor cannot be made", resolved, errno);
      CloseHandle(handle);
      return false;
    }
    descriptor = opened;
    return true;
  });
}

bool File::Read(void* destination, uint64_t count, uint64_t* outCount) {
  uint64_t done = 0;
  bool complete = descriptor >= 0 && (destination != nullptr || count == 0);
  while (complete && done < count) {
    const uint64_t chunk = count - done < kMaxTransfer ? count - done : kMaxTransfer;
    DWORD got = 0;
    if (!ReadFile(HandleOf(descriptor), static_cast<char*>(destination) + done,
                  static_cast<DWORD>(chunk), &got, nullptr)) {
      KLOG_WARNING("file cannot be read", static_cast<uint32_t>(Win32::LastError()));
      complete = false;
    } else if (got == 0) {
      complete = false;  // the end of the file
    } else {
      done += got;
    }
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
  while (complete && done < count) {
    const uint64_t chunk = count - done < kMaxTransfer ? count - done : kMaxTransfer;
    DWORD put = 0;
    if (!WriteFile(HandleOf(descriptor), static_cast<const char*>(source) + done,
                   static_cast<DWORD>(chunk), &put, nullptr) ||
        put == 0) {
      KLOG_WARNING("file cannot be written", static_cast<uint32_t>(Win32::LastError()));
      complete = false;
    } else {
      done += put;
    }
  }
  if (outCount != nullptr) *outCount = done;
  return complete;
}

uint64_t File::GetPosition() {
  LARGE_INTEGER position{};
  if (descriptor < 0 || !SetFilePointerEx(HandleOf(descriptor), {}, &position, FILE_CURRENT)) {
    return 0;
  }
  return static_cast<uint64_t>(position.QuadPart);
}

bool File::SetPosition(uint64_t offset) {
  if (descriptor < 0 || offset > static_cast<uint64_t>(INT64_MAX)) return false;
  LARGE_INTEGER target{};
  target.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(HandleOf(descriptor), target, nullptr, FILE_BEGIN) != 0;
}

bool File::Resize(uint64_t size) {
  if (descriptor < 0 || size > static_cast<uint64_t>(INT64_MAX)) return false;
  if (InjectedFault(Platform::FaultPoint::kWrite)) {
    KLOG_WARNING("file cannot be resized: injected fault", size, errno);
    return false;
  }
  // SetEndOfFile cuts or extends at the current position, which is kept.
  const HANDLE handle = HandleOf(descriptor);
  const uint64_t position = GetPosition();
  const bool resized = SetPosition(size) && SetEndOfFile(handle);
  if (!resized)
    KLOG_WARNING("file cannot be resized", size, static_cast<uint32_t>(Win32::LastError()));
  return SetPosition(position) && resized;
}

bool File::Flush() {
  if (descriptor < 0) return false;
  if (InjectedFault(Platform::FaultPoint::kFlush)) {
    KLOG_WARNING("file cannot be flushed: injected fault", errno);
    return false;
  }
  if (FlushFileBuffers(HandleOf(descriptor))) return true;
  KLOG_WARNING("file cannot be flushed", static_cast<uint32_t>(Win32::LastError()));
  return false;
}

uint64_t File::GetSize() {
  LARGE_INTEGER size{};
  if (descriptor < 0 || !GetFileSizeEx(HandleOf(descriptor), &size)) return 0;
  return static_cast<uint64_t>(size.QuadPart);
}

bool File::GetIdentity(FileIdentity& identity) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (descriptor < 0 || !GetFileInformationByHandle(HandleOf(descriptor), &information)) {
    return false;
  }
  identity = Win32::IdentityOf(information);
  return true;
}

bool File::Close() {
  if (descriptor < 0) return true;
  const int released = ReleaseHandle();
  // _close also closes the handle; the descriptor is gone whatever it answers.
  if (_close(released) == 0) return true;
  KLOG_WARNING("file cannot be closed", errno);
  return false;
}

}  // namespace Korvane::OS
