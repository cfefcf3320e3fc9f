// The current user on Windows.
#include "korvane/environment.h"

#include <windows.h>
// The account name's longest length (UNLEN) lives in lmcons.h.
#include <lmcons.h>

#include <string>

#include "framework/win32/win32_support.h"
#include "korvane/log.h"
#include "qmt/platform.h"

namespace Korvane::OS {

bool Environment::GetUser(Utils::String& name) {
  return Win32::UnlessOutOfMemory(false, [&]() -> bool {
    // A configured name comes first, then the account name, and the USERNAME variable only when
    // the account name cannot be had or converted.
    if (const char* configured = Platform::UserNameOverride()) return name.Set(configured);
    wchar_t account[UNLEN + 1] = {};
    DWORD size = static_cast<DWORD>(std::size(account));
    std::string text;
    if (GetUserNameW(account, &size) && Win32::ToUtf8(account, text)) return name.Set(text.c_str());
    // Taken before the environment is read, since that call can replace the thread's last error
    // and the warning below should report the earlier failure.
    const DWORD error = GetLastError();
    wchar_t fromEnvironment[UNLEN + 1] = {};
    const DWORD length = GetEnvironmentVariableW(L"USERNAME", fromEnvironment,
                                                 static_cast<DWORD>(std::size(fromEnvironment)));
    // Zero means unset or empty; a length not below the buffer's size is the room needed, and the
    // buffer then holds no usable value.
    if (length > 0 && length < std::size(fromEnvironment) && Win32::ToUtf8(fromEnvironment, text)) {
      return name.Set(text.c_str());
    }
    KLOG_WARNING("the current user's name is unknown", static_cast<uint32_t>(error));
    return false;
  });
}

}  // namespace Korvane::OS
