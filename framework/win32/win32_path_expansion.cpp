// Placeholders of folder patterns ("%DOCUMENTS%\Work") and their expansion
// into the folders of every user profile on Windows.
//
// The profiles and each user's folders come from framework/win32/
// win32_profiles.h. In a service's view every listed person's profile is
// expanded with that user's own folders (her "User Shell Folders" where her
// hive is loaded, else the usual folders in her profile). In an ordinary
// user's view the caller's own profile is among them too, with the shell's
// answers for her; another profile gets each folder at the place the
// caller's lies relative to her profile (the usual name when the caller's
// is redirected elsewhere), since the caller cannot read that user's hive.
// Profiles are expanded in the order of their folders' UTF-16 texts.
// %PUBLIC% is the machine's Public folder, the same for every profile, so
// each distinct expansion is handed over once.
#include <shlobj.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "framework/src/path_text.h"
#include "framework/win32/win32_profiles.h"
#include "framework/win32/win32_support.h"
#include "korvane/log.h"
#include "korvane/path.h"

namespace Korvane::OS {
namespace {

using Utils::String;

// Where each placeholder (in the order of PathText::kPlaceholders) leads.
struct PlaceholderFolder {
  const KNOWNFOLDERID* known;  // the shell's folder; null for the profile itself
  const wchar_t* shellValue;   // its value in a user's "User Shell Folders"
  const wchar_t* usualFolder;  // relative to a profile (for a folder of the
                               // machine: beside the profiles), when nothing
                               // else says
  bool machineWide = false;    // one folder for every profile
};

const PlaceholderFolder kPlaceholderFolders[] = {
    {nullptr, nullptr, L""},                                                         // %USER%
    {&FOLDERID_Documents, L"Personal", L"Documents"},                                // %DOCUMENTS%
    {&FOLDERID_Downloads, L"{374DE290-123F-4565-9164-39C4925E467B}", L"Downloads"},  // %DOWNLOADS%
    {&FOLDERID_Desktop, L"Desktop", L"Desktop"},                                     // %DESKTOP%
    {&FOLDERID_Pictures, L"My Pictures", L"Pictures"},                               // %PICTURES%
    {&FOLDERID_RoamingAppData, L"AppData", L"AppData\\Roaming"},                     // %APPDATA%
    {&FOLDERID_Music, L"My Music", L"Music"},                                        // %MUSIC%
    {&FOLDERID_Videos, L"My Video", L"Videos"},                                      // %VIDEOS%
    {&FOLDERID_Templates, L"Templates", L"AppData\\Roaming\\Microsoft\\Windows\\Templates"},
    {&FOLDERID_Public, nullptr, L"Public", true},  // %PUBLIC%
};
constexpr size_t kFolderCount = std::size(kPlaceholderFolders);
static_assert(kFolderCount == PathText::kPlaceholderCount);

bool StartsWithFolder(const std::wstring& path, const std::wstring& folder) {
  return path.size() > folder.size() + 1 && path[folder.size()] == L'\\' &&
         Win32::EqualsIgnoringCase(path.substr(0, folder.size()), folder);
}

std::wstring Below(const std::wstring& folder, const std::wstring& relative) {
  return relative.empty() ? folder : folder + L"\\" + relative;
}

// The shell's folder `known`, or empty when it knows none.
std::wstring KnownFolder(const KNOWNFOLDERID& known) {
  PWSTR wide = nullptr;
  std::wstring folder;
  if (SUCCEEDED(SHGetKnownFolderPath(known, KF_FLAG_DONT_VERIFY, nullptr, &wide)) &&
      wide != nullptr) {
    folder = wide;
  }
  CoTaskMemFree(wide);
  return folder;
}

// The folder of a machine-wide placeholder: the shell's answer (it is the
// same for every caller, a service too), else its usual name beside
// `profile`, a profile folder.
std::wstring MachineFolder(const PlaceholderFolder& placeholder, const std::wstring& profile) {
  std::wstring folder = KnownFolder(*placeholder.known);
  if (!folder.empty()) return folder;
  const size_t separator = profile.rfind(L'\\');
  return Below(separator == std::wstring::npos ? profile : profile.substr(0, separator),
               placeholder.usualFolder);
}

// One profile with the folder of every placeholder in it.
struct ProfileFolders {
  std::wstring home;
  std::wstring folders[kFolderCount];
};

// The caller's own folders, and where each lies relative to her profile.
struct OwnFolders {
  ProfileFolders profile;
  std::wstring relative[kFolderCount];

  bool Read() {
    if (!Win32::OwnProfileFolder(profile.home)) return false;
    for (size_t index = 0; index < kFolderCount; ++index) {
      const PlaceholderFolder& placeholder = kPlaceholderFolders[index];
      relative[index] = placeholder.usualFolder;
      std::wstring& folder = profile.folders[index];
      if (placeholder.machineWide) {
        folder = MachineFolder(placeholder, profile.home);
        continue;
      }
      if (placeholder.known != nullptr) folder = KnownFolder(*placeholder.known);
      if (folder.empty()) folder = Below(profile.home, placeholder.usualFolder);
      if (StartsWithFolder(folder, profile.home)) {
        relative[index] = folder.substr(profile.home.size() + 1);
      }
    }
    return true;
  }
};

// The folders of every profile the current view covers.
std::vector<ProfileFolders> AllProfiles() {
  const Win32::ProfileSource source = Win32::CurrentProfileSource();
  std::vector<ProfileFolders> all;
  OwnFolders own;
  const bool haveOwn = !source.serviceView && own.Read();
  if (!source.serviceView && !haveOwn) KLOG_WARNING("the current user's profile folder is unknown");
  if (haveOwn) all.push_back(own.profile);
  for (const Win32::Profile& profile : Win32::ListProfiles(source)) {
    const bool known = std::any_of(all.begin(), all.end(), [&](const ProfileFolders& other) {
      return Win32::EqualsIgnoringCase(other.home, profile.folder);
    });
    if (known) continue;
    ProfileFolders folders;
    folders.home = profile.folder;
    for (size_t index = 0; index < kFolderCount; ++index) {
      const PlaceholderFolder& placeholder = kPlaceholderFolders[index];
      std::wstring& folder = folders.folders[index];
      if (placeholder.machineWide) {
        folder = MachineFolder(placeholder, profile.folder);
      } else if (placeholder.shellValue == nullptr) {
        folder = profile.folder;
      } else if (source.serviceView) {
        if (!Win32::UserShellFolder(source, profile, placeholder.shellValue, folder)) {
          folder = Below(profile.folder, placeholder.usualFolder);
        }
      } else {
        folder = Below(profile.folder, haveOwn ? own.relative[index] : placeholder.usualFolder);
      }
    }
    all.push_back(std::move(folders));
  }
  std::sort(all.begin(), all.end(), [](const ProfileFolders& left, const ProfileFolders& right) {
    return left.home < right.home;
  });
  return all;
}

// The pattern with every placeholder replaced by the profile's folder.
bool ExpandForProfile(const char* pattern, const ProfileFolders& profile, String& expanded) {
  std::string folders[kFolderCount];
  for (size_t index = 0; index < kFolderCount; ++index) {
    if (!Win32::ToUtf8(profile.folders[index].c_str(), folders[index])) return false;
  }
  return PathText::ReplacePlaceholders(
      pattern, [&folders](size_t index, String& text) { return text.Add(folders[index].c_str()); },
      expanded);
}

}  // namespace

bool Path::EnumerateExpandedEnvironmentVariable(const char* pattern, ExpansionCallback callback,
                                                void* context) {
  return Win32::UnlessOutOfMemory(false, [&]() -> bool {
    if (callback == nullptr || !PathCanBeExpanded(pattern)) return false;
    const String patternText(pattern);
    if (patternText.IsNull()) return false;
    const std::vector<ProfileFolders> profiles = AllProfiles();
    if (profiles.empty()) return false;
    // A folder of the machine (%PUBLIC%) is every profile's: each expansion
    // is handed over once.
    std::vector<String> handedOver;
    for (const ProfileFolders& profile : profiles) {
      String expanded;
      if (!ExpandForProfile(pattern, profile, expanded)) continue;
      const bool again = std::any_of(handedOver.begin(), handedOver.end(), [&](const String& seen) {
        return seen.Compare(expanded.GetText(), true) == 0;
      });
      if (again) continue;
      handedOver.push_back(expanded);
      if (!callback(patternText, expanded, context)) break;
    }
    return true;
  });
}

}  // namespace Korvane::OS
