// The registry file is the same bytes on Linux and on Windows: each build
// writes a reference registry, and loads the one the other build wrote.
//
// Run by scripts/test-windows.sh with DECOY_REGISTRY_EXCHANGE naming a
// folder both builds see: each build writes "<its platform>.db" there; with
// DECOY_REGISTRY_EXCHANGE_CHECK set as well, it also loads the other
// platform's file. Without the variables only the local round trip runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "korvane/database_manager.h"
#include "korvane/hashes.h"
#include "qmt/platform.h"
#include "store/record_store.h"
#include "tests/support/registry_file.h"

namespace {

namespace fs = std::filesystem;
using Korvane::Collections::DB::RecordStore;
using Korvane::Collections::DB::StringList;

#if defined(_WIN32)
constexpr const char* kThisPlatform = "windows";
constexpr const char* kOtherPlatform = "linux";
#else
constexpr const char* kThisPlatform = "linux";
constexpr const char* kOtherPlatform = "windows";
#endif

// Folder (lower case, as the engine keys it) -> its decoys, in order.
using Registry = std::map<std::string, std::vector<std::string>>;

const Registry& Reference() {
  static const Registry reference = {
      {"c:\\", {"c:\\tolodecoyfile", "c:\\!invoice_ab3q7k.pdf"}},
      {"c:\\users\\alice\\documents",
       {"c:\\users\\alice\\documents\\!statement 1q7k.docx",
        "c:\\users\\alice\\documents\\~passwordsq7k.txt"}},
      {"c:\\users\\bob\\appdata\\roaming", {"c:\\users\\bob\\appdata\\roaming\\zbank__q7k.xlsx"}},
      {"c:\\users\\émile\\desktop", {"c:\\users\\émile\\desktop\\zfamily_0a1q7k.jpg"}},
  };
  return reference;
}

Korvane::Types::UInt128 FolderKey(const std::string& folder) {
  Korvane::Hashes::MD5 md5;
  Korvane::Hashes::GenericHash::ComputeFromString(md5, folder.c_str());
  Korvane::Types::UInt128 key;
  std::memcpy(&key, md5.GetValue(), sizeof key);
  return key;
}

// Opens "${P}\<name>" as the engine opens its registry.
bool OpenRegistry(RecordStore& store, const std::string& name, uint32_t extraFlags) {
  return TestSupport::OpenRegistry(store, "${P}\\" + name, extraFlags);
}

// Writes the reference registry as "${P}\<name>" (saved when closed).
void WriteReference(const std::string& name) {
  RecordStore store;
  ASSERT_TRUE(OpenRegistry(store, name, 0));
  for (const auto& [folder, decoys] : Reference()) {
    StringList list;
    for (const std::string& decoy : decoys) {
      ASSERT_TRUE(list.Add(Korvane::Utils::String(decoy.c_str(), false)));
    }
    ASSERT_TRUE(store.Set(FolderKey(folder), list, true));
  }
  ASSERT_TRUE(store.Save());
  store.Close();
}

// Loads "${P}\<name>" and answers what it holds under the reference folders;
// `records` receives the number of records of the file.
Registry LoadUnderReferenceFolders(const std::string& name, uint32_t& records) {
  Registry loaded;
  RecordStore store;
  records = 0;
  if (!OpenRegistry(store, name, Korvane::Collections::DB::StoreFlags::NoSaveOnClose)) {
    ADD_FAILURE() << "the store refuses " << name;
    return loaded;
  }
  records = store.Count();
  for (const auto& entry : Reference()) {
    StringList list;
    if (!store.Get(FolderKey(entry.first), list)) continue;
    std::vector<std::string>& decoys = loaded[entry.first];
    for (uint32_t i = 0; i < list.Count(); ++i) {
      Korvane::Utils::String decoy;
      EXPECT_TRUE(list.Get(i, decoy));
      decoys.push_back(decoy.GetText());
    }
  }
  store.Close();
  return loaded;
}

std::string Bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class RegistryExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* exchange = std::getenv("DECOY_REGISTRY_EXCHANGE");
    if (exchange != nullptr && *exchange != '\0') {
      folder = exchange;
      shared = true;
    } else {
      // Each test has a folder of its own: ctest runs the tests of this file
      // as parallel processes, and one test's TearDown removes its folder.
      const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
      folder = fs::temp_directory_path() / ("decoy-exchange-" + std::string(test->name()) + "-" +
                                            std::to_string(std::random_device{}()));
    }
    fs::create_directories(folder);
    Korvane::Platform::SetDataFolder(folder.string().c_str());
  }
  void TearDown() override {
    Korvane::Platform::SetDataFolder(nullptr);
    if (!shared) fs::remove_all(folder);
  }

  fs::path folder;
  bool shared = false;
};

TEST_F(RegistryExchange, RoundTripKeepsEveryRecord) {
  const std::string name = std::string(kThisPlatform) + "-round-trip.db";
  WriteReference(name);
  uint32_t records = 0;
  EXPECT_EQ(LoadUnderReferenceFolders(name, records), Reference());
  EXPECT_EQ(records, Reference().size());
  // Writing the same records again gives the same bytes: the file holds no
  // time, no address, nothing of the machine.
  const std::string first = Bytes(folder / name);
  fs::remove(folder / name);
  WriteReference(name);
  EXPECT_EQ(Bytes(folder / name), first);
  fs::remove(folder / name);
}

TEST_F(RegistryExchange, LoadsTheRegistryTheOtherBuildWrote) {
  if (!shared) GTEST_SKIP() << "no exchange folder: run by scripts/test-windows.sh";
  const std::string own = std::string(kThisPlatform) + ".db";
  fs::remove(folder / own);
  WriteReference(own);
  ASSERT_TRUE(fs::exists(folder / own));
  if (std::getenv("DECOY_REGISTRY_EXCHANGE_CHECK") == nullptr) return;

  const std::string other = std::string(kOtherPlatform) + ".db";
  ASSERT_TRUE(fs::exists(folder / other)) << "the other build wrote no registry";
  EXPECT_EQ(Bytes(folder / other), Bytes(folder / own)) << "the two builds wrote other bytes";
  uint32_t records = 0;
  EXPECT_EQ(LoadUnderReferenceFolders(other, records), Reference());
  EXPECT_EQ(records, Reference().size());
}

#if defined(_WIN32)
// Host-managed storage is a Linux feature: on Windows a store opened with a
// manager is refused at once instead of losing every save.
TEST(HostManagedStorage, AStoreWithAManagerDoesNotOpenOnWindows) {
  Korvane::Utils::DatabaseManager manager;
  RecordStore store;
  EXPECT_FALSE(store.Open("registry", 4, 8, 100, 0x1, 1, 0, nullptr, 1, 1, &manager));
  EXPECT_FALSE(store.IsOpen());
  EXPECT_TRUE(store.Open("", 4, 8, 100, 0x1, 1, 0, nullptr, 1, 1, nullptr));
}
#endif

}  // namespace
