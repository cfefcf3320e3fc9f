// The user profiles of the machine and each user's own known folders, as
// the Windows backend reads them from the registry; not part of the
// framework's interface.
//
// Two views:
// - a service's (the process runs as SYSTEM): every profile of a person
//   (identifier S-1-5-21-...) in the system's profile list, each user's
//   folders from that user's "User Shell Folders" in her own hive when it is
//   loaded (HKEY_USERS\<identifier>), else the usual folders in her profile;
//   the service's own profile (config\systemprofile) is not among them;
// - an ordinary user's: the same list plus the caller's own profile, whose
//   folders the shell answers for the caller.
// QMT_PROFILE_REGISTRY, when set, names a key below HKEY_CURRENT_USER that
// stands in for the machine's registry in the service's view: its
// "ProfileList" sub-key is read as the profile list and its "Users" sub-key
// as HKEY_USERS. It exists so that the service's view can be tested by a
// process that is not SYSTEM (under Wine, nothing is); it is read from the
// caller's own hive only, so it gives nobody else a say.
//
// Thread safety: every function is safe from any thread; nothing is cached
// here (the folder walk keeps the trusted profile folders for a moment).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace Korvane::OS::Win32 {

struct Profile {
  std::wstring identifier;  // the account's SID in text form
  std::wstring folder;      // the profile folder, expanded, no trailing '\'
};

struct ProfileSource {
  bool serviceView = false;
  HKEY listRoot = HKEY_LOCAL_MACHINE;
  std::wstring listKey;  // the profile list below `listRoot`
  HKEY usersRoot = HKEY_USERS;
  std::wstring usersKey;  // below `usersRoot`: one sub-key per loaded hive
};

// Where the profiles come from for this process, now.
ProfileSource CurrentProfileSource();

// The people's profiles the source lists, in the list's order.
std::vector<Profile> ListProfiles(const ProfileSource& source);

// The folder a value of the user's "User Shell Folders" names ("Personal",
// "Desktop", "My Pictures", "My Music", "My Video", "Templates", "AppData",
// the Downloads folder's identifier),
// with %USERPROFILE% standing for the profile's folder. False when the
// user's hive is not loaded or has no such value.
bool UserShellFolder(const ProfileSource& source, const Profile& profile, const wchar_t* valueName,
                     std::wstring& folder);

// The caller's own profile folder as the shell answers it. False when the
// shell knows none.
bool OwnProfileFolder(std::wstring& folder);

}  // namespace Korvane::OS::Win32
