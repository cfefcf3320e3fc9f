// Platform settings that a host configures before it calls `Init`.
//
// Drive roots, data folder, profile root: the module works in the Windows path
// namespace ("C:\a\b"); on POSIX the framework maps a drive letter to a native
// root folder. Each setting left unset takes its default from the environment:
//   QMT_DRIVE_C (and QMT_DRIVE_D ...)  root of that drive; C: defaults to "/"
//   QMT_DATA_DIR                        the host data folder ("${P}");
//                                       default /var/lib/decoyd as root, else
//                                       $XDG_DATA_HOME/decoyd or
//                                       ~/.local/share/decoyd
//   QMT_PROFILE_ROOT                    folder holding the user profiles;
//                                       default /home
// The user name setting overrides the name of the current user (default: the
// account of the effective user id).
//
// On Windows paths go to the system as they are, so the drive roots and the
// profile root are not used; the data folder defaults to QMT_DATA_DIR, else
// %ProgramData%\decoyd. Profiles come from the system's profile list, and
// which folders of theirs the rules' placeholders name depends on the
// account the host runs as:
//   SYSTEM (a service)   every person's profile in the list, each with her
//                        own known folders (Documents, Desktop, Pictures,
//                        Downloads, AppData, redirected ones included) from
//                        her loaded hive, else the usual folders in her
//                        profile; SYSTEM's own profile is left out
//   any other account    the caller's own profile with the shell's folders,
//                        and every other listed profile with the caller's
//                        layout (the caller cannot read their hives)
//   QMT_PROFILE_REGISTRY names a key below the caller's HKEY_CURRENT_USER
//                        whose "ProfileList" and "Users" sub-keys stand in
//                        for the machine's profile list and HKEY_USERS and
//                        select the service's view: a test seam, so that a
//                        process that is not SYSTEM (nothing is under Wine)
//                        can test it; it is read from the caller's own hive
//                        only, so it gives no other user a say. Leave it
//                        unset in production.
//
// Thread safety: setters and getters may be called from any thread; a pointer
// returned by a getter stays valid until the same setting is set again, so set
// them before the module runs.
#pragma once

#include "qmt/export.h"

namespace Korvane::Platform {

// Sets the native root folder of a drive letter (case-insensitive); null
// restores the default, an empty text leaves the drive unmapped.
QMT_API void SetDriveRoot(char drive, const char* nativeRoot);
// The native root folder of a drive, or null when the drive is not mapped.
QMT_API const char* DriveRoot(char drive);

QMT_API void SetDataFolder(const char* nativePath);
QMT_API const char* DataFolder();

QMT_API void SetProfileRoot(const char* nativePath);
QMT_API const char* ProfileRoot();

QMT_API void SetUserName(const char* name);
// The configured user name, or null when the system's answer is to be used.
QMT_API const char* UserNameOverride();

}  // namespace Korvane::Platform
