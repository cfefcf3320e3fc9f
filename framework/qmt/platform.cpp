// Platform settings.
//
// Every string setting is held in a `std::string` owned by this library and
// guarded by one mutex. A setting that was never set (or was reset with null)
// takes its default from the environment the first time it is read; the
// default is then kept until the setting is set again, so a returned pointer
// stays valid as the header promises.
#include "qmt/platform.h"

#if defined(_WIN32)
#include "framework/win32/qmt_defaults.h"
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace Korvane::Platform {
namespace {

constexpr int kDriveCount = 26;

// One string setting: explicitly set, defaulted from the environment, or
// absent (the getter answers null).
struct Setting {
  bool resolved = false;  // value/present hold the answer until the next set
  bool present = false;
  std::string value;

  void Set(const char* text) {
    if (text == nullptr) {
      resolved = false;
      present = false;
      value.clear();
      return;
    }
    resolved = true;
    present = true;
    value = text;
  }

  template <typename DefaultFn>
  const char* Get(DefaultFn computeDefault) {
    if (!resolved) {
      present = computeDefault(value);
      resolved = true;
    }
    return present ? value.c_str() : nullptr;
  }
};

struct Settings {
  std::mutex mutex;
  Setting drives[kDriveCount];
  Setting dataFolder;
  Setting profileRoot;
  Setting userName;
};

Settings& TheSettings() {
  static Settings settings;
  return settings;
}

// Reads an environment variable; an empty value counts as unset.
bool ReadEnvironment(const char* name, std::string& out) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return false;
  out = text;
  return true;
}

#if defined(_WIN32)
using Win32::DefaultDataFolder;
#else
// The home folder of the effective user from the account database.
bool AccountHome(std::string& out) {
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> scratch(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, scratch.data(), scratch.size(), &found) != 0 ||
      found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return false;
  }
  out = found->pw_dir;
  return true;
}

bool DefaultDataFolder(std::string& out) {
  if (ReadEnvironment("QMT_DATA_DIR", out)) return true;
  if (geteuid() == 0) {
    out = "/var/lib/decoyd";
    return true;
  }
  // XDG base directories must be absolute; anything else is ignored.
  if (ReadEnvironment("XDG_DATA_HOME", out) && out[0] == '/') {
    out += "/decoyd";
    return true;
  }
  if (ReadEnvironment("HOME", out) || AccountHome(out)) {
    out += "/.local/share/decoyd";
    return true;
  }
  return false;
}
#endif

int DriveIndex(char drive) {
  if (drive >= 'a' && drive <= 'z') return drive - 'a';
  if (drive >= 'A' && drive <= 'Z') return drive - 'A';
  return -1;
}

}  // namespace

void SetDriveRoot(char drive, const char* nativeRoot) {
  int index = DriveIndex(drive);
  if (index < 0) return;
  Settings& settings = TheSettings();
  std::lock_guard lock(settings.mutex);
  Setting& setting = settings.drives[index];
  if (nativeRoot != nullptr && *nativeRoot == '\0') {
    // An empty root unmaps the drive, whatever its default would be.
    setting.Set(nullptr);
    setting.resolved = true;
    return;
  }
  setting.Set(nativeRoot);
}

const char* DriveRoot(char drive) {
  int index = DriveIndex(drive);
  if (index < 0) return nullptr;
  Settings& settings = TheSettings();
  std::lock_guard lock(settings.mutex);
  return settings.drives[index].Get([index](std::string& out) {
    const char variable[] = {
        'Q', 'M', 'T', '_', 'D', 'R', 'I', 'V', 'E', '_', static_cast<char>('A' + index), '\0'};
    if (ReadEnvironment(variable, out)) return true;
    if (index != 'C' - 'A') return false;
    out.assign(1, '/');  // the file system's root: one separator
    return true;
  });
}

void SetDataFolder(const char* nativePath) {
  Settings& settings = TheSettings();
  std::lock_guard lock(settings.mutex);
  settings.dataFolder.Set(nativePath);
}

const char* DataFolder() {
  Settings& settings = TheSettings();
  std::lock_guard lock(settings.mutex);
  return settings.dataFolder.Get(DefaultDataFolder);
}

void SetProfileRoot(const char* nativePath) {
  Settings& settings = TheSettings();
  std::lock_guard lock(settings.mutex);
  settings.profileRoot.Set(nativePath);
}

const char* ProfileRoot() {
  Settings& settings = TheSettings();
  std::lock_guard lock(settings.mutex);
  return settings.profileRoot.Get([](std::string& out) {
    if (ReadEnvironment("QMT_PROFILE_ROOT", out)) return true;
    out = "/home";
    return true;
  });
}

void SetUserName(const char* name) {
  Settings& settings = TheSettings();
  std::lock_guard lock(settings.mutex);
  // An empty name is no name: the system's answer is used.
  settings.userName.Set(name != nullptr && *name != '\0' ? name : nullptr);
}

const char* UserNameOverride() {
  Settings& settings = TheSettings();
  std::lock_guard lock(settings.mutex);
  return settings.userName.Get([](std::string&) { return false; });
}

}  // namespace Korvane::Platform
