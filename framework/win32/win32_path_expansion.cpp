// Placeholders of folder patterns ("%DOCUMENTS%\Work") and their expansion
// into the folders of every user profile on Windows.
//
// The profiles are the ones the system lists under ProfileList (accounts of
// people, whose identifiers start with S-1-5-21-); the current user's
// profile is always among them. Each placeholder is one of the shell's known
// folders: for the current user the shell's answer; for another profile the
// same folder relative to that profile, since the shell answers only for
// the user it runs as (a folder redirected outside the profile falls back to
// its usual name there).
#include <shlobj.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "framework/src/path_text.h"
#include "framework/win32/win32_support.h"
#include "korvane/log.h"
#include "korvane/path.h"

namespace Korvane::OS {
namespace {

using Utils::String;

// Where each placeholder (in the order of PathText::kPlaceholders) leads.
struct PlaceholderFolder {
  const KNOWNFOLDERID* known;  // the shell's folder; null for the profile itself
  const char* usualFolder;     // relative to a profile, when the shell's is elsewhere
};

const PlaceholderFolder kPlaceholderFolders[] = {
    {nullptr, ""},                                   // %USER%
    {&FOLDERID_Documents, "Documents"},              // %DOCUMENTS%
    {&FOLDERID_Downloads, "Downloads"},              // %DOWNLOADS%
    {&FOLDERID_Desktop, "Desktop"},                  // %DESKTOP%
    {&FOLDERID_Pictures, "Pictures"},                // %PICTURES%
    {&FOLDERID_RoamingAppData, "AppData\\Roaming"},  // %APPDATA%
};
static_assert(std::size(kPlaceholderFolders) == PathText::kPlaceholderCount);

constexpr char kProfileListKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr char kPeoplePrefix[] = "S-1-5-21-";

bool EqualsFolded(const std::string& left, const std::string& right) {
  return left.size() == right.size() && PathText::StartsWithFolded(left.c_str(), right.c_str());
}

bool KnownFolder(const KNOWNFOLDERID& id, std::string& folder) {
  PWSTR wide = nullptr;
  const HRESULT result = SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &wide);
  const bool known = SUCCEEDED(result) && Win32::ToAnsi(wide, folder);
  CoTaskMemFree(wide);
  return known;
}

// The folders of the placeholders for the current user, and where each lies
// relative to that user's profile.
struct CurrentUser {
  std::string profile;
  std::string folders[std::size(kPlaceholderFolders)];
  std::string relative[std::size(kPlaceholderFolders)];

  bool Read() {
    if (!KnownFolder(FOLDERID_Profile, profile)) return false;
    for (size_t index = 0; index < std::size(kPlaceholderFolders); ++index) {
      const PlaceholderFolder& placeholder = kPlaceholderFolders[index];
      relative[index] = placeholder.usualFolder;
      if (placeholder.known == nullptr) {
        folders[index] = profile;
        continue;
      }
      if (!KnownFolder(*placeholder.known, folders[index])) {
        folders[index] = profile + "\\" + placeholder.usualFolder;
        continue;
      }
      const std::string& folder = folders[index];
      if (folder.size() > profile.size() + 1 &&
          PathText::StartsWithFolded(folder.c_str(), profile.c_str()) &&
          folder[profile.size()] == '\\') {
        relative[index] = folder.substr(profile.size() + 1);
      }
    }
    return true;
  }

  // The placeholder's folder in the profile at `home`.
  std::string FolderIn(const std::string& home, size_t index) const {
    if (EqualsFolded(home, profile)) return folders[index];
    if (relative[index].empty()) return home;
    return home + "\\" + relative[index];
  }
};

// The profile folders of the people with an account here, sorted, the
// current user's among them.
std::vector<std::string> ProfileFolders(const std::string& currentProfile) {
  std::vector<std::string> folders{currentProfile};
  HKEY list = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProfileListKey, 0, KEY_READ, &list) != ERROR_SUCCESS) {
    KLOG_WARNING("profile list cannot be opened");
    return folders;
  }
  char name[256];
  for (DWORD index = 0;; ++index) {
    DWORD nameLength = sizeof name;
    const LONG result =
        RegEnumKeyExA(list, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
    if (result == ERROR_NO_MORE_ITEMS) break;
    if (result != ERROR_SUCCESS) continue;
    if (std::strncmp(name, kPeoplePrefix, sizeof kPeoplePrefix - 1) != 0) continue;
    char stored[MAX_PATH] = {};
    DWORD size = sizeof stored - 1;
    if (RegGetValueA(list, name, "ProfileImagePath",
                     RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, stored,
                     &size) != ERROR_SUCCESS) {
      continue;
    }
    char expanded[MAX_PATH] = {};
    const DWORD length = ExpandEnvironmentStringsA(stored, expanded, sizeof expanded);
    if (length == 0 || length > sizeof expanded) continue;
    std::string folder(expanded);
    while (folder.size() > 3 && folder.back() == '\\') folder.pop_back();
    const bool known = std::any_of(folders.begin(), folders.end(), [&](const std::string& other) {
      return EqualsFolded(other, folder);
    });
    if (!known) folders.push_back(std::move(folder));
  }
  RegCloseKey(list);
  std::sort(folders.begin(), folders.end());
  return folders;
}

// The pattern with every placeholder replaced by the profile's folder.
bool ExpandForProfile(const char* pattern, const CurrentUser& user, const std::string& home,
                      String& expanded) {
  return PathText::ReplacePlaceholders(
      pattern,
      [&user, &home](size_t index, String& text) {
        return text.Add(user.FolderIn(home, index).c_str());
      },
      expanded);
}

}  // namespace

bool Path::EnumerateExpandedEnvironmentVariable(const char* pattern, ExpansionCallback callback,
                                                void* context) {
  if (callback == nullptr || !PathCanBeExpanded(pattern)) return false;
  const String patternText(pattern);
  if (patternText.IsNull()) return false;
  CurrentUser user;
  if (!user.Read()) {
    KLOG_WARNING("the current user's profile folder is unknown");
    return false;
  }
  for (const std::string& home : ProfileFolders(user.profile)) {
    String expanded;
    if (ExpandForProfile(pattern, user, home, expanded) &&
        !callback(patternText, expanded, context)) {
      break;
    }
  }
  return true;
}

}  // namespace Korvane::OS
