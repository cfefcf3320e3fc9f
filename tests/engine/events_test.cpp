// OnEvent: event records built byte by byte for every kind, against decoys
// planted by the loaded module.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/engine/engine_harness.h"
#include "tests/support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using EngineTests::ModuleUnderTest;
using EngineTests::PathEvent;
using EngineTests::QueryEvent;

// Plants ".txt" decoys into C:\Target only; `keyId` as given.
std::string TargetRules(const std::string& keyId) {
  return R"({"meta": {"name": "n", "description": "d", "author": "a", "date": "t", "keyid": ")" +
         keyId +
         R"("}, "rules": [{"meta": {"name": "n", "description": "d"}, "rules": {"createInFolders": [")" +
         EngineTests::RulesPath("Target") + R"("], "keywords": ["k"], "extensions": [".txt"]}}]})";
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class EventTest : public ::testing::Test {
 protected:
  void SetUp() override { Plant("q7k"); }

  void Plant(const std::string& keyId) {
    fs::create_directories(harness.DriveRoot() + "/Target");
    harness.Box().WriteFile("Target/notes q7k.txt", "the user's own");
    harness.WriteRules(TargetRules(keyId));
    ASSERT_TRUE(harness.Start());
    harness.Configure(1);
    for (const auto& entry : fs::directory_iterator(harness.DriveRoot() + "/Target")) {
      const std::string name = entry.path().filename().string();
      if (name != "notes q7k.txt") {
        decoyName = name;
        decoy = EngineTests::WindowsPath("Target/" + name);
      }
    }
    ASSERT_FALSE(decoy.empty());
  }

  bool Send(const std::vector<uint8_t>& record) {
    return harness.Module()->OnEvent(TestHost::AsRecord(record));
  }

  ModuleUnderTest harness;
  std::string decoy;  // one planted decoy, in Windows form
  std::string decoyName;
  const std::string userFile = EngineTests::WindowsPath("Target/notes q7k.txt");
};

// Bits 10-31 of the first word and the whole second word are not the kind's,
// but the report carries them.
constexpr uint64_t kNoise = 0xA5C3F00Du << 10 | uint64_t{0x12345678} << 32;

TEST_F(EventTest, EveryPathKindHitsOnceWithTheRecordsFirstWord) {
  const uint32_t kinds44[] = {38, 39, 40, 41, 42, 45, 52};
  const uint32_t kinds85[] = {46, 47, 48, 49, 50, 51};
  std::vector<uint64_t> expectedReports;
  auto check = [&](uint32_t kind, uint16_t offset) {
    const uint64_t word = (kNoise & ~uint64_t{0x3FF}) | kind;
    EXPECT_TRUE(Send(PathEvent(word, decoy, offset))) << kind;
    EXPECT_FALSE(Send(PathEvent(word, userFile, offset))) << kind;
    expectedReports.push_back(word);
  };
  // Offsets odd and even, below and above 256, so that both bytes of the
  // offset field count.
  for (const uint32_t kind : kinds44) check(kind, static_cast<uint16_t>(96 + kind));
  for (const uint32_t kind : kinds85) check(kind, static_cast<uint16_t>(300 + kind));
  EXPECT_EQ(harness.Reporter().Reports(), expectedReports);
}

// Where file names differ by case (everywhere but Windows) a name matches
// only as the decoy was created, lower-case: "REPORT.TXT" beside a decoy
// "report.txt" is another file.
#ifdef _WIN32
constexpr bool kNamesFoldCase = true;
#else
constexpr bool kNamesFoldCase = false;
#endif

TEST_F(EventTest, FoldersMatchWhateverTheirLetterCaseAndNamesAsTheFileSystemCompares) {
  const size_t nameAt = decoy.rfind('\\') + 1;
  const std::string upperFolders = Upper(decoy.substr(0, nameAt)) + decoy.substr(nameAt);
  for (const std::string& path :
       {upperFolders, EngineTests::WindowsPath("Target/" + decoyName, /*lowerCase=*/true)}) {
    EXPECT_TRUE(Send(PathEvent(40, path, 128))) << path;
    EXPECT_TRUE(Send(PathEvent(47, path, 129))) << path;
  }
  EXPECT_EQ(Send(PathEvent(40, Upper(decoy), 128)), kNamesFoldCase);
  EXPECT_EQ(Send(PathEvent(47, Upper(decoy), 129)), kNamesFoldCase);
  EXPECT_EQ(harness.Reporter().Reports().size(), kNamesFoldCase ? 6u : 4u);
}

TEST_F(EventTest, MissesInTheDecoyFolderAndElsewhere) {
  const std::string misses[] = {
      userFile,
      decoy + "x",
      decoy.substr(0, decoy.size() - 1),
      EngineTests::WindowsPath("Target"),
      EngineTests::WindowsPath("Target") + "\\",
      EngineTests::WindowsPath("Elsewhere/" + decoyName),
      "",
      "no folder at all",
  };
  for (const std::string& path : misses) {
    EXPECT_FALSE(Send(PathEvent(40, path, 128))) << path;
    EXPECT_FALSE(Send(PathEvent(50, path, 131))) << path;
  }
  EXPECT_TRUE(harness.Reporter().Reports().empty());
}

TEST_F(EventTest, UnhandledKindsAnswerFalseWithoutALog) {
  TestSupport::LogCapture log;
  const uint32_t kinds[] = {0, 1, 37, 43, 44, 53, 404, 406, 1023};
  for (const uint32_t kind : kinds) {
    EXPECT_FALSE(Send(PathEvent(kind, decoy, 128))) << kind;
  }
  EXPECT_TRUE(log.Records().empty());
  EXPECT_TRUE(harness.Reporter().Reports().empty());
  // A kind is bits 0-9 only: 40 + 1024 is kind 40.
  EXPECT_TRUE(Send(PathEvent(40 + 1024, decoy, 128)));
}

TEST_F(EventTest, QueryWritesTheVerdictOnlyWhenAllowed) {
  uint32_t cell = 7;
  EXPECT_TRUE(Send(QueryEvent(decoy, &cell, 1)));
  EXPECT_EQ(cell, 1u);
  cell = 7;
  const size_t nameAt = decoy.rfind('\\') + 1;
  EXPECT_TRUE(
      Send(QueryEvent(Upper(decoy.substr(0, nameAt)) + decoy.substr(nameAt), &cell, 0x100)));
  EXPECT_EQ(cell, 1u);
  cell = 7;
  EXPECT_EQ(Send(QueryEvent(decoy.substr(0, decoy.size() - 7) + "q7k.TXT", &cell, 1)),
            kNamesFoldCase);
  EXPECT_EQ(cell, kNamesFoldCase ? 1u : 7u);

  cell = 7;
  EXPECT_FALSE(Send(QueryEvent(decoy, &cell, 0)));
  EXPECT_EQ(cell, 7u);
  for (const std::string& miss : {userFile, EngineTests::WindowsPath("Target/q7k.txt"),
                                  EngineTests::WindowsPath("Other/" + decoyName)}) {
    EXPECT_FALSE(Send(QueryEvent(miss, &cell, 1))) << miss;
    EXPECT_EQ(cell, 7u) << miss;
  }
  // Queries are answered in the record, never reported.
  EXPECT_TRUE(harness.Reporter().Reports().empty());
}

TEST_F(EventTest, NothingHitsAfterCleanupUntilPlantedAgain) {
  ASSERT_TRUE(harness.Touch(decoy));
  EXPECT_TRUE(harness.Module()->Cleanup());
  EXPECT_FALSE(harness.Touch(decoy));
  uint32_t cell = 7;
  EXPECT_FALSE(Send(QueryEvent(decoy, &cell, 1)));
  EXPECT_EQ(cell, 7u);
  EXPECT_EQ(harness.Reporter().Reports().size(), 1u);
}

TEST_F(EventTest, NullRecordIsAnErrorAndAMiss) {
  TestSupport::LogCapture log;
  EXPECT_FALSE(harness.Module()->OnEvent(nullptr));
  EXPECT_EQ(log.CountAtLevel(5), 1u);
}

// Decoy names carry the key identifier lower-cased; a key identifier with
// capitals must still let queries find them.
TEST(EventKeyIdentifier, QueryFindsDecoysOfAKeyIdentifierWithCapitals) {
  ModuleUnderTest harness;
  fs::create_directories(harness.DriveRoot() + "/Target");
  harness.WriteRules(TargetRules("Q7k"));
  ASSERT_TRUE(harness.Start());
  harness.Configure(1);
  std::string decoy;
  for (const auto& entry : fs::directory_iterator(harness.DriveRoot() + "/Target")) {
    decoy = EngineTests::WindowsPath("Target/" + entry.path().filename().string());
  }
  ASSERT_TRUE(decoy.ends_with("q7k.txt")) << decoy;
  uint32_t cell = 7;
  EXPECT_TRUE(harness.Module()->OnEvent(TestHost::AsRecord(QueryEvent(decoy, &cell, 1))));
  EXPECT_EQ(cell, 1u);
}

// Calls out of the expected order answer false and change nothing.
TEST(EventOrder, StartBeforeAttachAndEventsBeforeStartAnswerFalse) {
  ModuleUnderTest harness;
  TestHost::LoadedModule library;
  TestHost::CountingAllocator allocator;
  QMT::Module::Interface* module = library.Init(&allocator);
  ASSERT_NE(module, nullptr);
  EXPECT_FALSE(module->Start(nullptr));
  uint32_t cell = 7;
  EXPECT_FALSE(module->OnEvent(TestHost::AsRecord(PathEvent(40, "C:\\tolodecoyfile", 128))));
  EXPECT_FALSE(module->OnEvent(TestHost::AsRecord(QueryEvent("C:\\tolodecoyfile", &cell, 1))));
  EXPECT_EQ(cell, 7u);
  EXPECT_TRUE(module->Cleanup());
  module->Destroy(1);
  library.Uninit();
  EXPECT_EQ(allocator.Outstanding(), 0u);
}

}  // namespace

// A folder whose path is longer than 300 characters (more than the 255
// bytes the registry once kept of a decoy's folder): decoys are planted,
// listed, hit by events and removed with the module.
// The platform path (UTF-8) of a folder of the drive.
std::string LongNative(const ModuleUnderTest& harness, const std::string& relative) {
  return harness.DriveRoot() + "/" + relative;
}

TEST(LongFolder, ThreeHundredCharactersTakeDecoysThatAreHitAndRemoved) {
  ModuleUnderTest harness;
  std::string relative = "Deep";
  while (EngineTests::WindowsPath(relative).size() <= 300) {
    relative += "/level " + std::to_string(relative.size()) + std::string(30, 'x');
  }
  fs::create_directories(EngineTests::PlatformPath(LongNative(harness, relative)));
  harness.WriteRules(
      R"({"meta": {"name": "n", "description": "d", "author": "a", "date": "t", "keyid": "q7k"},
          "rules": [{"meta": {"name": "n", "description": "d"}, "rules": {"createInFolders": [")" +
      EngineTests::RulesPath(relative) + R"("], "keywords": ["k"], "extensions": [".txt"]}}]})");
  ASSERT_TRUE(harness.Start());
  harness.Configure(1);
  std::vector<std::string> decoys;
  for (const std::string& name : EngineTests::NamesIn(LongNative(harness, relative))) {
    decoys.push_back(relative + "/" + name);
  }
  ASSERT_FALSE(decoys.empty());
  const auto listed = EngineTests::ReadRegistry(harness.RegistryFile());
  ASSERT_TRUE(listed.has_value());
  for (const std::string& decoy : decoys) {
    EXPECT_GT(EngineTests::WindowsPath(decoy).size(), 300u);
    EXPECT_EQ(listed->count(EngineTests::WindowsPath(decoy, true)), 1u) << decoy;
    EXPECT_TRUE(harness.Touch(EngineTests::WindowsPath(decoy))) << decoy;
  }
  harness.Destroy();
  EXPECT_EQ(EngineTests::NamesIn(LongNative(harness, relative)), std::set<std::string>{});
}

// Folders named in Latin-1 with accents, Greek, Cyrillic, German with a
// sharp s, Turkish with both i's, CJK and with an emoji, literally in the
// rules: decoys in each, hit by events spelled as on disk and with the
// folder in capitals (DONNÉES for Données), on every platform, as a file
// system that ignores case compares names; missed with a spelling that is
// another name there; removed when the module goes.
TEST(UnicodeFolders, DecoysInEachAreHitInAnyLetterCaseAndRemoved) {
  struct Folder {
    const char* name;
    const char* capitals;
    const char* anotherName;  // nullptr: every other spelling differs in more than case
  };
  const Folder folders[] = {
      {"Donn\u00e9es", "DONN\u00c9ES", "DONNEES"},
      // The final sigma is no case of the capital sigma, whose small letter
      // is the medial one: "ΚΌΣΜΟΣ" is another name than "κόσμος".
      {"\u0388\u03b3\u03b3\u03c1\u03b1\u03c6\u03b1 \u03ba\u03cc\u03c3\u03bc\u03bf\u03c2",
       "\u0388\u0393\u0393\u03a1\u0391\u03a6\u0391 \u039a\u038c\u03a3\u039c\u039f\u03c2",
       "\u0388\u0393\u0393\u03a1\u0391\u03a6\u0391 \u039a\u038c\u03a3\u039c\u039f\u03a3"},
      {"\u041e\u0442\u0447\u0451\u0442\u044b", "\u041e\u0422\u0427\u0401\u0422\u042b",
       "\u041e\u0422\u0427\u0415\u0422\u042b"},
      // The sharp s has no capital that folds with it: "STRASSE" is another
      // name.
      {"Stra\u00dfe", "STRA\u00dfE", "STRASSE"},
      // The dotless i and the dotted capital I are no case of i and I:
      // "IZMIR ISLAK" is another name.
      {"\u0130zmir \u0131slak", "\u0130ZMIR \u0131SLAK", "IZMIR ISLAK"},
      {"\u5c71\u7530\u306e\u66f8\u985e", "\u5c71\u7530\u306e\u66f8\u985e", nullptr},
      {"photos \U0001f600", "PHOTOS \U0001f600", nullptr},
  };
  ModuleUnderTest harness;
  std::string list;
  for (const Folder& folder : folders) {
    fs::create_directories(EngineTests::PlatformPath(LongNative(harness, folder.name)));
    list +=
        std::string(list.empty() ? "" : ", ") + "\"" + EngineTests::RulesPath(folder.name) + "\"";
  }
  harness.WriteRules(
      R"({"meta": {"name": "n", "description": "d", "author": "a", "date": "t", "keyid": "q7k"},
          "rules": [{"meta": {"name": "n", "description": "d"}, "rules": {"createInFolders": [)" +
      list + R"(], "keywords": ["k"], "extensions": [".txt"]}}]})");
  ASSERT_TRUE(harness.Start());
  harness.Configure(1);
  const auto listed = EngineTests::ReadRegistry(harness.RegistryFile());
  ASSERT_TRUE(listed.has_value());
  for (const Folder& folder : folders) {
    const std::set<std::string> decoys = EngineTests::NamesIn(LongNative(harness, folder.name));
    ASSERT_FALSE(decoys.empty()) << folder.name;
    for (const std::string& decoy : decoys) {
      const std::string relative = std::string(folder.name) + "/" + decoy;
      EXPECT_TRUE(harness.Touch(EngineTests::WindowsPath(relative))) << relative;
      EXPECT_TRUE(
          harness.Touch(EngineTests::WindowsPath(std::string(folder.capitals) + "/" + decoy)))
          << folder.capitals;
      if (folder.anotherName != nullptr) {
        EXPECT_FALSE(
            harness.Touch(EngineTests::WindowsPath(std::string(folder.anotherName) + "/" + decoy)))
            << folder.anotherName;
      }
      EXPECT_FALSE(harness.Touch(EngineTests::WindowsPath(relative + "x"))) << relative;
    }
  }
  harness.Destroy();
  for (const Folder& folder : folders) {
    EXPECT_EQ(EngineTests::NamesIn(LongNative(harness, folder.name)), std::set<std::string>{})
        << folder.name;
  }
}
