// Defaults of the platform settings that only Windows computes differently;
// internal to the `qmt` library.
//
// Settings are UTF-8 text on Windows as everywhere.
//
// Thread safety: safe from any thread; nothing is kept between calls.
#pragma once

#include <string>

namespace Korvane::Platform::Win32 {

// The host data folder when none is set: QMT_DATA_DIR when the environment
// names one, else "decoyd" in the shared program data folder
// (%ProgramData%\decoyd). False when neither is known.
bool DefaultDataFolder(std::string& out);

}  // namespace Korvane::Platform::Win32
