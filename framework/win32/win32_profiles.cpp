// Profiles and users' folders from the registry.
#include "framework/win32/win32_profiles.h"

#include <shlobj.h>

#include <cwchar>

#include "framework/win32/win32_support.h"
#include "korvane/log.h"

namespace Korvane::OS::Win32 {
namespace {

// Decides which registry keys describe the machine's profiles and reads profile folders and shell
// folders out of them. CurrentProfileSource picks the roots and keys, ListProfiles walks the list
// below them, and UserShellFolder takes the same source plus one listed profile to look up a
// folder of that user. Registry strings are read unexpanded, then expanded and stripped of
// trailing separators, so that callers can compare and extend folders as text. OwnProfileFolder
// asks the shell instead and needs no source.
constexpr wchar_t kProfileListKey[] =
    L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr wchar_t kUserShellFolders[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr wchar_t kPeoplePrefix[] = L"S-1-5-21-";
constexpr wchar_t kStandInVariable[] = L"QMT_PROFILE_REGISTRY";
constexpr wchar_t kProfileVariable[] = L"%USERPROFILE%";

// The environment variable's value; false when unset or empty.
bool ReadVariable(const wchar_t* name, std::wstring& value) {
  // The first call answers the size with the terminator, the second the length without it: 3, then
  // 2, for a value of two characters. A length that reaches size means the value grew between the
  // calls, and it is refused.
  const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size <= 1) return false;
  std::wstring text(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(name, text.data(), size);
  if (length == 0 || length >= size) return false;
  text.resize(length);
  value = std::move(text);
  return true;
}

// An account that cannot be determined counts as not SYSTEM, which leaves CurrentProfileSource
// with the ordinary user's view.
bool RunsAsSystem() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  const Handle owned(token);
  unsigned char buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) return false;
  return IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, WinLocalSystemSid) != 0;
}

// A string value, its environment variables left as stored.
bool ReadString(HKEY key, const wchar_t* subKey, const wchar_t* name, std::wstring& value) {
  DWORD size = 0;
  const DWORD types = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
  if (RegGetValueW(key, subKey, name, types, nullptr, nullptr, &size) != ERROR_SUCCESS ||
      size < sizeof(wchar_t)) {
    return false;
  }
  // The size is in bytes, and one character is added as room: 10 bytes give 6 characters, passed
  // on as 12 bytes. The text is cut at its first null afterwards, so the padding does not become
  // part of the value.
  std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
  size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (RegGetValueW(key, subKey, name, types, nullptr, text.data(), &size) != ERROR_SUCCESS) {
    return false;
  }
  text.resize(std::wcslen(text.c_str()));
  if (text.empty()) return false;
  value = std::move(text);
  return true;
}

// The text with the process's environment variables expanded.
bool Expand(const std::wstring& text, std::wstring& expanded) {
  const DWORD size = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
  if (size == 0) return false;
  std::wstring result(size, L'\0');
  // Unlike GetEnvironmentVariableW, this call counts the terminator on success too, hence a length
  // equal to size is accepted and one character is cut off.
  const DWORD length = ExpandEnvironmentStringsW(text.c_str(), result.data(), size);
  if (length == 0 || length > size) return false;
  result.resize(length - 1);
  expanded = std::move(result);
  return true;
}

void DropTrailingSeparators(std::wstring& folder) {
  // "C:\" keeps its separator.
  while (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
}

bool StartsWithIgnoringCase(const std::wstring& text, const wchar_t* prefix) {
  const size_t length = std::wcslen(prefix);
  return text.size() >= length && EqualsIgnoringCase(text.substr(0, length), prefix);
}

}  // namespace

ProfileSource CurrentProfileSource() {
  ProfileSource source;
  source.listKey = kProfileListKey;
  std::wstring standIn;
  // The variable is looked at first, and when set it selects the service's view whatever account
  // the process has. Otherwise the roots keep the defaults of ProfileSource and usersKey stays
  // empty, since the hives lie directly below HKEY_USERS.
  if (ReadVariable(kStandInVariable, standIn)) {
    source.serviceView = true;
    source.listRoot = HKEY_CURRENT_USER;
    source.listKey = standIn + L"\\ProfileList";
    source.usersRoot = HKEY_CURRENT_USER;
    source.usersKey = standIn + L"\\Users";
    return source;
  }
  source.serviceView = RunsAsSystem();
  return source;
}

std::vector<Profile> ListProfiles(const ProfileSource& source) {
  std::vector<Profile> profiles;
  HKEY list = nullptr;
  if (RegOpenKeyExW(source.listRoot, source.listKey.c_str(), 0, KEY_READ, &list) != ERROR_SUCCESS) {
    KLOG_WARNING("profile list cannot be opened");
    return profiles;
  }
  // Key names are at most 255 characters.
  wchar_t name[256];
  for (DWORD index = 0;; ++index) {
    // RegEnumKeyExW overwrites this with the length of the name it found, so the full capacity has
    // to be restored on each pass.
    DWORD nameLength = static_cast<DWORD>(std::size(name));
    const LONG result =
        RegEnumKeyExW(list, index, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
    if (result == ERROR_NO_MORE_ITEMS) break;
    if (result != ERROR_SUCCESS) continue;
    // Service accounts such as S-1-5-18 stand in the same list and are left out here.
    if (std::wcsncmp(name, kPeoplePrefix, std::wcslen(kPeoplePrefix)) != 0) continue;
    std::wstring stored;
    std::wstring folder;
    if (!ReadString(list, name, L"ProfileImagePath", stored) || !Expand(stored, folder)) continue;
    DropTrailingSeparators(folder);
    if (folder.empty()) continue;
    profiles.push_back({name, std::move(folder)});
  }
  RegCloseKey(list);
  return profiles;
}

bool UserShellFolder(const ProfileSource& source, const Profile& profile, const wchar_t* valueName,
                     std::wstring& folder) {
  std::wstring key = source.usersKey;
  // With an empty usersKey the path must begin with the identifier, not with a separator.
  if (!key.empty()) key += L'\\';
  key += profile.identifier + L'\\' + kUserShellFolders;
  std::wstring stored;
  if (!ReadString(source.usersRoot, key.c_str(), valueName, stored)) return false;
  // The value is the user's: %USERPROFILE% is hers, not the caller's. Other
  // variables (%SystemDrive%, a server's name) are the machine's.
  if (StartsWithIgnoringCase(stored, kProfileVariable)) {
    stored = profile.folder + stored.substr(std::wcslen(kProfileVariable));
  }
  std::wstring expanded;
  if (!Expand(stored, expanded)) return false;
  DropTrailingSeparators(expanded);
  if (expanded.empty()) return false;
  folder = std::move(expanded);
  return true;
}

bool OwnProfileFolder(std::wstring& folder) {
  PWSTR wide = nullptr;
  const HRESULT result =
      SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DONT_VERIFY, nullptr, &wide);
  const bool known = SUCCEEDED(result) && wide != nullptr && *wide != L'\0';
  if (known) folder = wide;
  // Needed on failure as well as on success; a null pointer is accepted.
  CoTaskMemFree(wide);
  return known;
}

}  // namespace Korvane::OS::Win32
