// libFuzzer target: loads arbitrary bytes as a store file.
//
// The first input byte picks the loading store's options
// (store_fuzz_support.h); the rest is the file.
#include <cstddef>
#include <cstdint>

#include "fuzz/store_fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  StoreFuzzing::LoadAndUse(data[0], data + 1, size - 1);
  return 0;
}
