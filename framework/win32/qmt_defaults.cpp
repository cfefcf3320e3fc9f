// The Windows default of the host data folder.
#include "framework/win32/qmt_defaults.h"

#include <windows.h>

namespace Korvane::Platform::Win32 {
namespace {

// An environment variable's value in UTF-8, the form of every setting (the
// C runtime's getenv answers in the ANSI code page, which cannot hold every
// folder name).
bool ReadVariable(const wchar_t* name, std::string& out) {
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size <= 1) return false;
  std::wstring wide(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, wide.data(), size);
  if (length == 0 || length >= size) return false;
  const int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.c_str(),
                                        static_cast<int>(length), nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return false;
  std::string text(static_cast<size_t>(bytes), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.c_str(), static_cast<int>(length),
                          text.data(), bytes, nullptr, nullptr) != bytes) {
    return false;
  }
  out = std::move(text);
  return true;
}

}  // namespace

bool DefaultDataFolder(std::string& out) {
  if (ReadVariable(L"QMT_DATA_DIR", out)) return true;
  // The system keeps the shared program data folder in %ProgramData%.
  if (!ReadVariable(L"ProgramData", out)) return false;
  out += "\\decoyd";
  return true;
}

}  // namespace Korvane::Platform::Win32
