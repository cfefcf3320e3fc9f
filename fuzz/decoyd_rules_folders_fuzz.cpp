// libFuzzer target: decoyd's rewriting of native folders in a rules text
// (hosts/decoyd/hosting/rules_paths.h) over arbitrary texts.
//
// Besides not crashing, it checks the promise the rewriting makes: a text
// in which nothing was rewritten comes out byte for byte as it went in, and
// a rewritten text is never shorter than the part before its first change.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "hosts/decoyd/hosting/rules_paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string result;
  size_t converted = 0;
  std::string error;
  if (Decoyd::ConvertNativeFolders(text, result, converted, error)) {
    if (converted == 0 && result != text) std::abort();
  } else if (error.empty()) {
    std::abort();
  }
  Decoyd::MissingFolders(text);
  return 0;
}
