#include "registry_file.h"

#include "korvane/string.h"

namespace TestSupport {

namespace {

using Korvane::Collections::DB::RecordStore;
using Korvane::Collections::DB::StringList;

constexpr uint32_t kInitialCapacity = 10;
constexpr uint32_t kMaxFolders = 1000;
constexpr uint32_t kGrowthPercent = 100;
constexpr uint32_t kRegistryFlags = 0x1A01;
constexpr uint16_t kRegistryDataVersion = 3;
constexpr uint32_t kGrowthByPercent = 1;
constexpr uint32_t kReserved = 0xFFFFFFFF;

}  // namespace

bool OpenRegistry(RecordStore& store, const std::string& windowsPath, uint32_t extraFlags) {
  return store.Open(windowsPath.c_str(), kInitialCapacity, kMaxFolders, kGrowthPercent,
                    kRegistryFlags | extraFlags, kRegistryDataVersion, 0, nullptr, kGrowthByPercent,
                    kReserved, nullptr);
}

std::optional<std::set<std::string>> RegistryDecoys(const std::string& windowsPath,
                                                    uint32_t* records) {
  if (records != nullptr) *records = 0;
  RecordStore store;
  if (!OpenRegistry(store, windowsPath, Korvane::Collections::DB::StoreFlags::NoSaveOnClose)) {
    return std::nullopt;
  }
  if (records != nullptr) *records = store.Count();
  std::set<std::string> decoys;
  store.Enumerate(
      [&decoys](unsigned int, Korvane::Types::UInt128, const StringList& list, void*) {
        for (uint32_t i = 0; i < list.Count(); ++i) {
          Korvane::Utils::String path;
          if (list.Get(i, path)) decoys.insert(path.GetText());
        }
        return true;
      },
      nullptr, false);
  store.Close();
  return decoys;
}

}  // namespace TestSupport
