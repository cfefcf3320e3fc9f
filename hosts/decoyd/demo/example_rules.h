// The example rules file (examples/decoy-rules.json), built into decoyd so
// that the demo needs nothing from the user. Read-only data.
#pragma once

namespace Decoyd {

extern const char* const kExampleRules;

}  // namespace Decoyd
