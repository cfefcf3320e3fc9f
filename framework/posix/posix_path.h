// Helpers shared by the POSIX backend files; not part of the framework's
// interface.
#pragma once

#include "korvane/string.h"

namespace Korvane::OS::Posix {

constexpr char FoldAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The platform path that a path-taking call works on: `path` itself when
// `native`, else its mapping from the Windows form. Logs a path that cannot
// be mapped.
bool ResolvePath(const char* path, bool native, Utils::String& resolved);

}  // namespace Korvane::OS::Posix
