// Placeholder until the platform settings land.
#include "qmt/platform.h"
