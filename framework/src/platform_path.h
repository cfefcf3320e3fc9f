// The platform path that a path-taking call of the file backends hands to
// the system; not part of the framework's interface.
//
// Thread safety: safe from any thread.
#pragma once

#include "korvane/string.h"

namespace Korvane::OS {

// `path` itself when `native`, else its mapping from the Windows form
// (`Path::ToNativePath`; `exactName` for a file's path, whose final
// component is then taken as given). Logs a path that cannot be mapped;
// false for a null path.
bool ResolvePath(const char* path, bool native, Utils::String& resolved, bool exactName = false);

}  // namespace Korvane::OS
