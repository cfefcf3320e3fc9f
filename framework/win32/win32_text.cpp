// UTF-8 and UTF-16 at the system's boundary, long paths and error numbers.
#include <cerrno>
#include <cwchar>
#include <vector>

#include "framework/win32/win32_support.h"

namespace Korvane::OS::Win32 {
namespace {

// Converts text between UTF-8 and UTF-16, turns paths into the long form and maps Win32 errors to
// errno. The conversions and LongPath touch their output only after their checks have passed.
// LongPath goes through ToWide, so invalid UTF-8 is refused before the system sees the path.
// LastError and SetError both use ErrnoOf, which keeps errno in step with the thread's last error.
constexpr wchar_t kLongPrefix[] = L"\\\\?\\";
constexpr wchar_t kLongUncPrefix[] = L"\\\\?\\UNC\\";

bool StartsWith(const std::wstring& text, const wchar_t* prefix) {
  return text.compare(0, std::wcslen(prefix), prefix) == 0;
}

}  // namespace

bool ToUtf8(const wchar_t* wide, std::string& out) {
  if (wide == nullptr || *wide == L'\0') return false;
  // The length -1 makes the terminator part of the count: a character of two UTF-8 bytes gives 3,
  // and the last byte is cut off below. WC_ERR_INVALID_CHARS turns a lone surrogate into a failure
  // instead of a replacement character.
  const int size =
      WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return false;
  std::string text(static_cast<size_t>(size), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide, -1, text.data(), size, nullptr,
                          nullptr) != size) {
    return false;
  }
  text.resize(static_cast<size_t>(size - 1));
  out = std::move(text);
  return true;
}

bool ToWide(const char* text, std::wstring& out) {
  if (text == nullptr) return false;
  if (*text == '\0') {
    out.clear();
    return true;
  }
  const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, nullptr, 0);
  if (size <= 1) return false;
  std::wstring wide(static_cast<size_t>(size), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, -1, wide.data(), size) != size) {
    return false;
  }
  wide.resize(static_cast<size_t>(size - 1));
  out = std::move(wide);
  return true;
}

bool LongPath(const char* path, std::wstring& out) {
  std::wstring wide;
  if (!ToWide(path, wide) || wide.empty()) return false;
  // Done before the prefix test, so that //?/C:/a is recognised as a long path too.
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  // Already in the long form: the system takes it literally, and so do we.
  if (StartsWith(wide, kLongPrefix)) {
    out = std::move(wide);
    return true;
  }
  // GetFullPathNameW works on any length; it answers the size it needs.
  std::vector<wchar_t> full(wide.size() + MAX_PATH);
  DWORD length =
      GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  // When the buffer is too small the answer is the needed size with the terminator, otherwise the
  // length without it. A needed size of 300 gives a buffer of 301; if the second call still does
  // not fit, LongPath fails.
  if (length >= full.size()) {
    full.resize(length + 1);
    length = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  }
  if (length == 0 || length >= full.size()) return false;
  const std::wstring absolute(full.data(), length);
  if (absolute.size() >= 2 && absolute[0] == L'\\' && absolute[1] == L'\\') {
    out = kLongUncPrefix + absolute.substr(2);
  } else {
    out = kLongPrefix + absolute;
  }
  return true;
}

bool EqualsIgnoringCase(const std::wstring& left, const std::wstring& right) {
  // The comparison is ordinal, so the user's locale has no influence. A failed call answers 0,
  // which counts as different.
  return CompareStringOrdinal(left.c_str(), static_cast<int>(left.size()), right.c_str(),
                              static_cast<int>(right.size()), TRUE) == CSTR_EQUAL;
}

int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_CANT_ACCESS_FILE:
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    // A last error of zero ends up here as well, so LastError leaves EIO in errno even then.
    default:
      return EIO;
  }
}

DWORD LastError() {
  // Read before anything else, since a later system call may replace it.
  const DWORD error = GetLastError();
  errno = ErrnoOf(error);
  return error;
}

void SetError(DWORD error) {
  SetLastError(error);
  errno = ErrnoOf(error);
}

}  // namespace Korvane::OS::Win32
