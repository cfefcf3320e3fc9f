// Helpers shared by the Windows backend files; not part of the framework's
// interface.
//
// Text: the framework's strings are UTF-8; every system call takes UTF-16
// and the wide ("W") functions, so that any name Windows accepts works
// whatever the process's code page is. Paths go to the system in the long
// form ("\\?\C:\a", "\\?\UNC\server\share\a"), which has no 260-character
// limit and is taken literally by the system.
//
// Thread safety: every function is safe from any thread.
#pragma once

#include <windows.h>

#include <cerrno>
#include <new>
#include <string>

#include "korvane/file_identity.h"

// The framework's own operations carry these names; the "W" functions are
// always called by their full names.
#undef CreateDirectory
#undef DeleteFile
#undef MoveFile

namespace Korvane::OS::Win32 {

// UTF-16 -> UTF-8. False (out unchanged) for a null or empty text or one
// that is not valid UTF-16.
bool ToUtf8(const wchar_t* wide, std::string& out);
// UTF-8 -> UTF-16. False (out unchanged) for a null text or one that is not
// valid UTF-8; an empty text gives an empty result.
bool ToWide(const char* text, std::wstring& out);

// The absolute long form of a platform path in UTF-8: made absolute (the
// system's rules for "." and ".." and trailing dots), separators turned into
// '\', then "\\?\" put before a drive path and "\\?\UNC\" in place of the
// "\\" of a share path; a path already in that form is kept. False for a
// text that is not UTF-8 or that the system cannot make absolute.
bool LongPath(const char* path, std::wstring& out);

// Whether two UTF-16 texts are equal when the letter case of every
// character is ignored (the file system's comparison of names).
bool EqualsIgnoringCase(const std::wstring& left, const std::wstring& right);

// Runs `operation` and answers what it answers, or `failure` when it runs
// out of memory. The module's heap answers an exhausted host allocator with
// bad_alloc, and the backend's wide texts and lists allocate there; the
// framework's operations report failure instead of throwing, as on POSIX.
template <typename Result, typename Operation>
Result UnlessOutOfMemory(Result failure, Operation&& operation) noexcept {
  try {
    return operation();
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    errno = ENOMEM;
    return failure;
  }
}

// The errno value closest to a Win32 error, for callers that read errno.
int ErrnoOf(DWORD error);

// A file's volume serial number, index and size as the framework's identity.
inline FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& information) {
  FileIdentity identity;
  identity.volume = information.dwVolumeSerialNumber;
  identity.index = (uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
  identity.size = (uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
  return identity;
}

// The calling thread's last Win32 error, recorded in errno as well (as
// `ErrnoOf` maps it) for callers that read errno.
DWORD LastError();

// Records `error` as the thread's last error and in errno.
void SetError(DWORD error);

// A handle closed at destruction. Not copyable.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE opened) : handle(opened) {}
  ~Handle() { Close(); }
  Handle(Handle&& other) noexcept : handle(other.Release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Close();
      handle = other.Release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  bool Valid() const { return handle != INVALID_HANDLE_VALUE && handle != nullptr; }
  HANDLE Get() const { return handle; }
  HANDLE Release() {
    const HANDLE released = handle;
    handle = INVALID_HANDLE_VALUE;
    return released;
  }
  void Close() {
    // CloseHandle may change the last error the caller is about to read.
    if (Valid()) {
      const DWORD error = GetLastError();
      CloseHandle(handle);
      SetLastError(error);
    }
    handle = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle = INVALID_HANDLE_VALUE;
};

}  // namespace Korvane::OS::Win32
