// The current user on POSIX.
#include "korvane/environment.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

#include "korvane/log.h"
#include "qmt/platform.h"

namespace Korvane::OS {
namespace {

// Room for one account record; getpwuid_r asks for more with ERANGE.
constexpr size_t kAccountScratch = 4096;
constexpr size_t kAccountScratchLimit = 1 << 20;

// The account name of the effective user, into `name`.
bool AccountName(Utils::String& name) {
  for (size_t size = kAccountScratch; size <= kAccountScratchLimit; size *= 2) {
    char* scratch = new (std::nothrow) char[size];
    if (scratch == nullptr) return false;
    passwd entry{};
    passwd* found = nullptr;
    const int result = getpwuid_r(geteuid(), &entry, scratch, size, &found);
    const bool known = result == 0 && found != nullptr && found->pw_name != nullptr &&
                       found->pw_name[0] != '\0' && name.Set(found->pw_name);
    delete[] scratch;
    if (result != ERANGE) return known;
  }
  return false;
}

}  // namespace

bool Environment::GetUser(Utils::String& name) {
  if (const char* configured = Platform::UserNameOverride()) return name.Set(configured);
  if (AccountName(name)) return true;
  const char* fromEnvironment = std::getenv("USER");
  if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') return name.Set(fromEnvironment);
  KLOG_WARNING("the current user's name is unknown", static_cast<uint32_t>(geteuid()));
  return false;
}

}  // namespace Korvane::OS
