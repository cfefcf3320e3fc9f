// Korvane::OS::Environment: facts about the account the process runs for.
//
// Static, never throws. Thread safety: safe from any thread.
#pragma once

#include "korvane/string.h"

namespace Korvane::OS {

class Environment {
 public:
  // The current user's name: the user name set in the platform settings
  // ("qmt/platform.h") when there is one, else the account name of the
  // effective user id, else the environment variable USER. False (name
  // unchanged) when none is known.
  static bool GetUser(Utils::String& name);
};

}  // namespace Korvane::OS
