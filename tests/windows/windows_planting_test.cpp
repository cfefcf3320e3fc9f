// A whole planting run of the Windows build, through the loaded DLL, with
// the built-in folders (a rule without "createInFolders") on the system's
// own drive: under Wine, the test prefix's. The current user's profile and a
// second one listed for the test ("bob") receive decoys in Documents,
// Downloads, Desktop, Pictures and the roaming AppData folder, and "C:\" as
// well; the registry file lands in "decoymodule" under the data folder.
#include <shlobj.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qmt/platform.h"
#include "tests/host/test_host.h"
#include "tests/support/registry_file.h"

namespace {

namespace fs = std::filesystem;
using TestHost::AsRecord;
using TestHost::EventRecordBuilder;

constexpr char kRulesFile[] = "C:\\.decoyRules";
constexpr char kKeyId[] = "w9x";
// One rule with the built-in folders and keywords and two extensions, so that
// the run stays short under Wine.
constexpr char kRules[] = R"({
  "meta": { "name": "built-in folders", "description": "Windows run", "author": "tests",
            "date": "2026-12-22", "keyid": "w9x" },
  "rules": [ { "meta": { "name": "everywhere", "description": "the built-in folders" },
               "rules": { "extensions": [".txt", ".pdf"] } } ]
})";

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Every other letter upper-cased: a spelling no folder on disk has.
std::string MixedCase(const std::string& text) {
  std::string mixed = text;
  bool upper = true;
  for (char& c : mixed) {
    if (!std::isalpha(static_cast<unsigned char>(c))) continue;
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = !upper;
  }
  return mixed;
}

std::string KnownFolder(const KNOWNFOLDERID& id) {
  PWSTR wide = nullptr;
  EXPECT_EQ(SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &wide), S_OK);
  const std::string folder = fs::path(wide).string();
  CoTaskMemFree(wide);
  return folder;
}

// The files directly in a folder (lower-cased full paths).
std::set<std::string> FilesIn(const std::string& folder) {
  std::set<std::string> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.is_regular_file()) files.insert(Lower(entry.path().string()));
  }
  return files;
}

// The decoys a registry file lists; a file that does not load is a failure.
std::set<std::string> RegistryDecoys(const std::string& windowsPath, uint32_t& records) {
  const auto decoys = TestSupport::RegistryDecoys(windowsPath, &records);
  if (!decoys) ADD_FAILURE() << "the registry file does not load";
  return decoys.value_or(std::set<std::string>{});
}

class WindowsPlantingRun : public ::testing::Test {
 protected:
  void SetUp() override {
    bobHome = sandbox.AddProfile("bob");
    {
      std::ofstream rules(kRulesFile, std::ios::binary);
      rules << kRules;
    }
    for (const KNOWNFOLDERID* id :
         {&FOLDERID_Documents, &FOLDERID_Downloads, &FOLDERID_Desktop, &FOLDERID_Pictures,
          &FOLDERID_RoamingAppData, &FOLDERID_Profile}) {
      const std::string folder = KnownFolder(*id);
      fs::create_directories(folder);
      targets.push_back(folder);
    }
    for (const char* folder :
         {"Documents", "Downloads", "Desktop", "Pictures", "AppData\\Roaming"}) {
      targets.push_back(bobHome + "\\" + folder);
    }
    targets.push_back(bobHome);
    targets.push_back("C:\\");
    // A file of the user's own, next to the decoys.
    userFile = KnownFolder(FOLDERID_Documents) + "\\my own notes.txt";
    std::ofstream(userFile) << "not a decoy";
    for (const std::string& folder : targets) before[folder] = FilesIn(folder);
  }

  void TearDown() override {
    hosted.Stop();
    std::error_code ignored;
    fs::remove(kRulesFile, ignored);
    fs::remove(userFile, ignored);
  }

  bool StartAndPlant() {
    if (!hosted.Start()) return false;
    hosted.Configure(1);
    return true;
  }

  std::set<std::string> NewFiles(const std::string& folder) {
    std::set<std::string> added;
    for (const std::string& file : FilesIn(folder)) {
      if (before[folder].count(file) == 0) added.insert(file);
    }
    return added;
  }

  std::string RegistryFile() const { return sandbox.DataFolder() + "\\decoymodule\\decoy.db"; }

  TestHost::Sandbox sandbox{TestHost::Sandbox::Profiles::kSystem};
  TestHost::HostedModule hosted;
  std::string bobHome;
  std::string userFile;
  std::vector<std::string> targets;
  std::map<std::string, std::set<std::string>> before;
};

TEST_F(WindowsPlantingRun, PlantsInEveryProfileAndOnTheDrive) {
  ASSERT_TRUE(StartAndPlant());
  const std::string suffixes[] = {std::string(kKeyId) + ".txt", std::string(kKeyId) + ".pdf"};
  std::set<std::string> planted;
  for (const std::string& folder : targets) {
    const std::set<std::string> added = NewFiles(folder);
    for (const std::string& suffix : suffixes) {
      const bool found = std::any_of(added.begin(), added.end(), [&](const std::string& file) {
        return file.size() > suffix.size() && file.ends_with(suffix);
      });
      EXPECT_TRUE(found) << "no " << suffix << " decoy in " << folder;
    }
    planted.insert(added.begin(), added.end());
  }
  EXPECT_TRUE(fs::exists("C:\\tolodecoyfile"));

  // The registry file is where the data folder setting says, and lists
  // every decoy planted in the folders above, in lower case.
  ASSERT_TRUE(fs::exists(RegistryFile()));
  uint32_t records = 0;
  const std::set<std::string> listed = RegistryDecoys("${P}\\decoymodule\\decoy.db", records);
  EXPECT_GE(records, targets.size());
  for (const std::string& decoy : planted) {
    if (decoy == "c:\\tolodecoyfile") continue;
    EXPECT_EQ(listed.count(decoy), 1u) << decoy;
  }
  for (const std::string& decoy : listed) EXPECT_EQ(decoy, Lower(decoy));
  EXPECT_EQ(hosted.Allocator().Problems(), std::vector<std::string>{});
}

TEST_F(WindowsPlantingRun, EventsInAnyLetterCaseHitTheDecoys) {
  ASSERT_TRUE(StartAndPlant());
  const std::set<std::string> documentsDecoys = NewFiles(KnownFolder(FOLDERID_Documents));
  ASSERT_FALSE(documentsDecoys.empty());
  const std::string decoy = *documentsDecoys.begin();
  const std::string mixed = MixedCase(decoy);
  ASSERT_NE(mixed, decoy);
  // Windows itself finds the file under that spelling.
  EXPECT_TRUE(fs::exists(mixed));

  uint64_t reportsExpected = 0;
  for (uint32_t kind : {40u, 46u}) {
    const auto event = EventRecordBuilder::Event(kind, mixed);
    EXPECT_TRUE(hosted.Module()->OnEvent(AsRecord(event))) << kind;
    ++reportsExpected;
  }
  EXPECT_EQ(hosted.Reporter().Reports().size(), reportsExpected);

  uint32_t verdict = 0;
  const auto query = EventRecordBuilder::Query(mixed, &verdict, 1);
  EXPECT_TRUE(hosted.Module()->OnEvent(AsRecord(query)));
  EXPECT_EQ(verdict, 1u);

  const auto userEvent = EventRecordBuilder::Event(40, MixedCase(userFile));
  EXPECT_FALSE(hosted.Module()->OnEvent(AsRecord(userEvent)));
  EXPECT_EQ(hosted.Reporter().Reports().size(), reportsExpected);
}

TEST_F(WindowsPlantingRun, CleanupAndDestructionLeaveNothing) {
  ASSERT_TRUE(StartAndPlant());
  std::set<std::string> planted;
  for (const std::string& folder : targets) {
    const std::set<std::string> added = NewFiles(folder);
    planted.insert(added.begin(), added.end());
  }
  ASSERT_FALSE(planted.empty());
  EXPECT_TRUE(hosted.Module()->Cleanup());
  for (const std::string& folder : targets) {
    EXPECT_EQ(NewFiles(folder), std::set<std::string>{}) << folder;
  }
  EXPECT_TRUE(fs::exists(userFile));

  // Planting again, then destroying the module, removes the new decoys too
  // and saves an empty registry.
  hosted.Configure(1);
  EXPECT_FALSE(NewFiles(KnownFolder(FOLDERID_Desktop)).empty());
  hosted.DestroyModule();
  for (const std::string& folder : targets) {
    EXPECT_EQ(NewFiles(folder), std::set<std::string>{}) << folder;
  }
  EXPECT_EQ(hosted.Allocator().Outstanding(), 0u);
  uint32_t records = 0;
  EXPECT_EQ(RegistryDecoys("${P}\\decoymodule\\decoy.db", records), std::set<std::string>{});
  EXPECT_EQ(records, 0u);
}

}  // namespace
