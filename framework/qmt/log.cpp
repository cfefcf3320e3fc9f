/*
 * Holds the shared atomic log callback, null until one is stored.
 */
#include "qmt/log.h"

namespace Korvane::Log {

std::atomic<Callback> fnLogCallback{nullptr};

}  // namespace Korvane::Log
