// Platform settings that a host configures before it calls `Init`, and the
// fault-injection switch of the file-system layer used by tests.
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
// profile root are not used (profiles come from the system's profile list);
// the data folder defaults to QMT_DATA_DIR, else %ProgramData%\decoyd.
//
// Thread safety: setters and getters may be called from any thread; a pointer
// returned by a getter stays valid until the same setting is set again, so set
// them before the module runs.
#pragma once

#include <cstdint>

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

// File-system operations that a test can make fail.
enum class FaultPoint : uint32_t {
  kCreate = 0,  // creating or truncating a file
  kOpen = 1,    // opening an existing file
  kWrite = 2,   // writing to a file
  kFlush = 3,   // flushing a file to stable storage
  kRename = 4,  // moving a file
  kDelete = 5,  // deleting a file
  kMakeDirectory = 6,
  kCount = 7
};

// From now on, the nth call (1 = the next one) at this point fails. Resets the
// point's call counter.
QMT_API void ArmFault(FaultPoint point, uint32_t nth);
// Clears every armed fault and every counter.
QMT_API void DisarmFaults();
// Called by the file-system backend before each operation: counts the call and
// answers true when this call is to fail.
QMT_API bool ShouldFail(FaultPoint point);
// Calls counted at a point since it was last armed or disarmed.
QMT_API uint32_t FaultCalls(FaultPoint point);

}  // namespace Korvane::Platform
