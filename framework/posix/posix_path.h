// Helpers shared by the POSIX backend files; not part of the framework's
// interface.
#pragma once

#include "korvane/string.h"

namespace Korvane::OS::Posix {

constexpr char FoldAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace Korvane::OS::Posix
