/*
 * Opens a registry store the engine's way and gathers the paths from its records into one set.
 */
#include "tests/support/registry_file.h"

#include "engine/registry/registry.h"
#include "korvane/string.h"

namespace TestSupport {

namespace {

using Korvane::Collections::DB::RecordStore;
using Korvane::Collections::DB::StringList;

}  // namespace

bool OpenRegistry(RecordStore& store, const std::string& windowsPath, uint32_t extraFlags) {
  return QMT::Module::Registry::Open(store, windowsPath.c_str(), extraFlags);
}

std::optional<std::set<std::string>> RegistryDecoys(const std::string& windowsPath,
                                                    uint32_t* records) {
  // Set before opening, so a refused file leaves 0 rather than the caller's old value.
  if (records != nullptr) *records = 0;
  RecordStore store;
  if (!OpenRegistry(store, windowsPath, Korvane::Collections::DB::StoreFlags::NoSaveOnClose)) {
    return std::nullopt;
  }
  if (records != nullptr) *records = store.Count();
  // A path listed under several folders appears once.
  std::set<std::string> decoys;
  store.Enumerate(
      [&decoys](unsigned int, Korvane::Types::UInt128, const StringList& list, void*) {
        for (uint32_t i = 0; i < list.Count(); ++i) {
          Korvane::Utils::String path;
          // An item that cannot be read is skipped without ending the walk.
          if (list.Get(i, path)) decoys.insert(path.GetText());
        }
        // Returning true lets the enumeration go on to the next record.
        return true;
      },
      nullptr, false);
  store.Close();
  return decoys;
}

}  // namespace TestSupport
