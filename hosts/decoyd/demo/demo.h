// `decoyd demo`: a self-contained trial in a sandbox under the build folder.
// It makes a drive root with two user profiles, plants the example rules'
// decoys, lets the simulated ransomware walk the user folders, prints the
// alert that stopped it and how many user files it rewrote, and cleans up.
//
// Thread safety: called once, from the main thread, as the other commands.
#pragma once

#include "hosts/decoyd/cli/options.h"

namespace Decoyd {

// Answers the process exit status, as the other commands do.
int RunDemo(const Options& given);

}  // namespace Decoyd
