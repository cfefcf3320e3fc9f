// Opens and reads decoy registry files in tests, with the parameters the
// engine keeps its registry with (capacity, growth, flags, data version), so
// that a file loads exactly as the module loads it.
//
// Thread safety: as RecordStore; each call uses its own store.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "store/record_store.h"

namespace TestSupport {

// Opens `windowsPath` ("${P}\..." is below the host data folder) as the
// engine opens its registry, with `extraFlags` added to the registry's flags.
bool OpenRegistry(Korvane::Collections::DB::RecordStore& store, const std::string& windowsPath,
                  uint32_t extraFlags);

// Every decoy path the registry file at `windowsPath` lists, read without
// saving anything back; nullopt when the store refuses the file. `records`,
// when given, receives the number of folders the file records (0 when
// refused).
std::optional<std::set<std::string>> RegistryDecoys(const std::string& windowsPath,
                                                    uint32_t* records = nullptr);

}  // namespace TestSupport
