// Helpers shared by the Windows backend files; not part of the framework's
// interface.
//
// Thread safety: every function is safe from any thread.
#pragma once

#include <windows.h>

#include <string>

#include "korvane/file_identity.h"

// The framework's own operations carry these names; the "A" functions are
// always called by their full names.
#undef CreateDirectory
#undef DeleteFile
#undef MoveFile

namespace Korvane::OS::Win32 {

// A wide text from the shell in the process's 8-bit code page (the "A"
// functions' form).
bool ToAnsi(const wchar_t* wide, std::string& out);

// The errno value closest to a Win32 error, for callers that read errno.
int ErrnoOf(DWORD error);

// A file's volume serial number, index and size as the framework's identity.
inline FileIdentity IdentityOf(const BY_HANDLE_FILE_INFORMATION& information) {
  FileIdentity identity;
  identity.volume = information.dwVolumeSerialNumber;
  identity.index = (uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
  identity.size = (uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
  return identity;
}

// The calling thread's last Win32 error, recorded in errno as well (as
// `ErrnoOf` maps it) for callers that read errno.
DWORD LastError();

}  // namespace Korvane::OS::Win32
