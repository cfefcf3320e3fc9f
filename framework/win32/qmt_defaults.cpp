// The Windows default of the host data folder.
#include "framework/win32/qmt_defaults.h"

#include <cstdlib>

namespace Korvane::Platform::Win32 {
namespace {

bool ReadVariable(const char* name, std::string& out) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return false;
  out = text;
  return true;
}

}  // namespace

bool DefaultDataFolder(std::string& out) {
  if (ReadVariable("QMT_DATA_DIR", out)) return true;
  // The system keeps the shared program data folder in %ProgramData%.
  if (!ReadVariable("ProgramData", out)) return false;
  out += "\\decoyd";
  return true;
}

}  // namespace Korvane::Platform::Win32
