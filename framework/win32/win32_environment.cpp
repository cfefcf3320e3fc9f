// The current user on Windows.
#include "korvane/environment.h"

#include <windows.h>
// The account name's longest length (UNLEN) lives in lmcons.h.
#include <lmcons.h>

#include <cstdlib>

#include "korvane/log.h"
#include "qmt/platform.h"

namespace Korvane::OS {

bool Environment::GetUser(Utils::String& name) {
  if (const char* configured = Platform::UserNameOverride()) return name.Set(configured);
  char account[UNLEN + 1] = {};
  DWORD size = sizeof account;
  if (GetUserNameA(account, &size) && account[0] != '\0') return name.Set(account);
  const DWORD error = GetLastError();
  const char* fromEnvironment = std::getenv("USERNAME");
  if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') return name.Set(fromEnvironment);
  KLOG_WARNING("the current user's name is unknown", static_cast<uint32_t>(error));
  return false;
}

}  // namespace Korvane::OS
