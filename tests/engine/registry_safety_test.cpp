// The module never deletes what it did not write and never loses track of
// what it did: whatever happens during planting (a closed registry, a full
// registry, a crash, a full disk, names that would leave their folder), every
// decoy on disk is listed in the registry file, and nothing listed is a
// user's file.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "korvane/log.h"
#include "qmt/fault_switch.h"
#include "tests/engine/engine_harness.h"
#include "tests/support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using EngineTests::FileTree;
using EngineTests::ModuleUnderTest;

const std::vector<std::string> NoDifference;

std::string Meta(const std::string& keyId) {
  return R"("meta": {"name": "n", "description": "d", "author": "a", "date": "t", "keyid": ")" +
         keyId + R"("})";
}

std::string Rule(const std::string& settings) {
  return R"({"meta": {"name": "r", "description": "d"}, "rules": {)" + settings + "}}";
}

std::string Document(const std::string& keyId, const std::vector<std::string>& rules) {
  std::string text = "{" + Meta(keyId) + R"(, "rules": [)";
  for (size_t i = 0; i < rules.size(); ++i) text += (i > 0 ? ", " : "") + rules[i];
  return text + "]}";
}

// The files of `after` not in `before`, as the registry spells them.
std::set<std::string> PlantedAsListed(const FileTree& before, const FileTree& after) {
  std::set<std::string> listed;
  for (const std::string& file : EngineTests::Added(before, after)) {
    listed.insert(EngineTests::WindowsPath(file, true));
  }
  return listed;
}

#if !defined(_WIN32)
// Runs `body` in a child process that ends without destroying the module,
// as a crashing host would; true when the child ran to its end. (fork: the
// crash cases are POSIX's alone for now.)
bool InCrashingHost(const std::function<void()>& body) {
  const pid_t host = fork();
  if (host == -1) return false;
  if (host == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  return waitpid(host, &status, 0) == host && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

bool LoggedMessage(const TestSupport::LogCapture& log, const char* description,
                   uint64_t* firstArgument = nullptr) {
  const uint32_t id = Korvane::Log::Fnv1a(description, false);
  for (const TestSupport::CapturedRecord& record : log.Records()) {
    if (record.msgId != id) continue;
    if (firstArgument != nullptr) *firstArgument = record.Number(0);
    return true;
  }
  return false;
}

// --- the registry closed ---------------------------------------------------

TEST(ClosedRegistry, ConfigureBeforeStartPlantsNothing) {
  ModuleUnderTest harness;
  harness.WriteRules(EngineTests::ExampleRules());
  const FileTree before = harness.DriveSnapshot();
  TestSupport::LogCapture log;
  ASSERT_TRUE(harness.Attach());
  harness.Configure(1);
  EXPECT_TRUE(LoggedMessage(log, "registry is not open: nothing is planted"));
  EXPECT_EQ(EngineTests::Differences(before, harness.DriveSnapshot()), NoDifference);
  harness.Destroy();
  EXPECT_EQ(EngineTests::Differences(before, harness.DriveSnapshot()), NoDifference);
}

TEST(ClosedRegistry, ConfigureAfterAFailedStartPlantsNothing) {
  ModuleUnderTest harness;
  harness.WriteRules(EngineTests::ExampleRules());
  fs::create_directories(fs::path(harness.RegistryFile()).parent_path());
  std::ofstream(harness.RegistryFile()) << "not a registry";
  const FileTree before = harness.DriveSnapshot();
  ASSERT_FALSE(harness.Start());
  harness.Configure(1);
  EXPECT_EQ(EngineTests::Differences(before, harness.DriveSnapshot()), NoDifference);
  harness.Destroy();
  EXPECT_EQ(EngineTests::Differences(before, harness.DriveSnapshot()), NoDifference);
  EXPECT_EQ(EngineTests::ReadWholeFile(harness.RegistryFile()), "not a registry");
}

// --- the registry full -----------------------------------------------------

TEST(FullRegistry, FoldersBeyondItsCapacityAreSkippedAndCounted) {
  ModuleUnderTest harness;
  // 207 profiles more than the sandbox's three, five folders each: with
  // the marker's folder 1051 folders, 51 more than the registry holds.
  for (int i = 0; i < 207; ++i) harness.Box().AddProfile("u" + std::to_string(i));
  std::vector<std::string> rules;
  for (const char* folder : {"%USER%", "%DOCUMENTS%", "%DOWNLOADS%", "%DESKTOP%", "%PICTURES%"}) {
    rules.push_back(
        Rule(std::string(R"("createInFolders": [")") + folder + R"("], "extensions": [".txt"])"));
  }
  harness.WriteRules(Document("q7k", rules));
  const FileTree before = harness.DriveSnapshot();
  ASSERT_TRUE(harness.Start());
  TestSupport::LogCapture log;
  harness.Configure(1);
  uint64_t skipped = 0;
  EXPECT_TRUE(LoggedMessage(log, "folders skipped: the registry holds no more", &skipped));
  EXPECT_EQ(skipped, 51u);

  // Every decoy on disk is listed, so every one of them goes again.
  const auto listed = EngineTests::ReadRegistry(harness.RegistryFile());
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(*listed, PlantedAsListed(before, harness.DriveSnapshot()));
  harness.Destroy();
  EXPECT_EQ(EngineTests::Differences(before, harness.DriveSnapshot()), NoDifference);
}

// Coverage at many profiles: the folders of the rules are covered in the
// order the rules give them (rules in order, each pattern's folders in
// profile name order) up to the registry's room, and what is left out is
// said once per list and once for the registry, never once per folder.
struct CoverageCase {
  const char* name;
  int addedProfiles;                     // besides the sandbox's Public, alice and bob
  std::vector<std::string> ruleFolders;  // one rule per element: its createInFolders
  // Expected: the folders covered, as kinds counted in profile order.
  int homesCovered;
  int documentsCovered;
  uint64_t foldersSkipped;
  const char* firstSkipped;  // the first folder the registry warning names
  const char* firstLeftOut;  // the folder the list warning names, or null
};

void PrintTo(const CoverageCase& c, std::ostream* out) {
  *out << c.name;
}

class Coverage : public ::testing::TestWithParam<CoverageCase> {};

// A "C:\..." path of the cases on the sandbox drive that exists now (on
// Windows a folder of its own), the drive lower-cased when the path's is.
std::string CasePathOnSandboxDrive(const std::string& path) {
  return EngineTests::WindowsPath("", path[0] == 'c') + path.substr(3);
}

// The sandbox's profiles in name order, then u0000, u0001, ...
std::string ProfileAt(int position) {
  const char* sandboxProfiles[] = {"Public", "alice", "bob"};
  if (position < 3) return sandboxProfiles[position];
  char name[16];
  std::snprintf(name, sizeof name, "u%04d", position - 3);
  return name;
}

TEST_P(Coverage, FoldersAreCoveredInOrderOfPreferenceUpToTheRoomWithOneWarningEach) {
  const CoverageCase& c = GetParam();
  ModuleUnderTest harness;
  for (int i = 0; i < c.addedProfiles; ++i) harness.Box().AddProfile(ProfileAt(3 + i));
  std::vector<std::string> rules;
  for (const std::string& folders : c.ruleFolders) {
    // PDF decoys are small, which keeps a thousand folders cheap.
    rules.push_back(Rule(R"("createInFolders": [)" + folders + R"(], "extensions": [".pdf"])"));
  }
  harness.WriteRules(Document("q7k", rules));
  ASSERT_TRUE(harness.Start());
  TestSupport::LogCapture log;
  harness.Configure(1);

  const auto listed = EngineTests::ReadRegistry(harness.RegistryFile());
  ASSERT_TRUE(listed.has_value());
  std::set<std::string> folders;
  for (const std::string& path : *listed) folders.insert(path.substr(0, path.rfind('\\')));
  std::set<std::string> expected = {"c:"};  // the marker decoy's
  for (int i = 0; i < c.homesCovered; ++i) {
    expected.insert(EngineTests::WindowsPath("Users/" + ProfileAt(i)));
  }
  for (int i = 0; i < c.documentsCovered; ++i) {
    expected.insert(EngineTests::WindowsPath("Users/" + ProfileAt(i) + "/Documents"));
  }
  std::set<std::string> expectedLower;
  for (std::string folder : expected) {
    for (char& ch : folder) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    expectedLower.insert(folder);
  }
  EXPECT_EQ(folders, expectedLower);

  const uint32_t skippedId =
      Korvane::Log::Fnv1a("folders skipped: the registry holds no more", false);
  const uint32_t listFullId =
      Korvane::Log::Fnv1a("folder list full: later folders are not used", false);
  const uint32_t noRoomId = Korvane::Log::Fnv1a("array add: no room", false);
  int skippedWarnings = 0;
  int listWarnings = 0;
  int noRoomErrors = 0;
  for (const TestSupport::CapturedRecord& record : log.Records()) {
    if (record.msgId == skippedId) {
      ++skippedWarnings;
      EXPECT_EQ(record.Number(0), c.foldersSkipped);
      EXPECT_EQ(record.Number(1), 1000u);
      ASSERT_EQ(record.args.size(), 3u);
      EXPECT_EQ(record.args[2].text.rfind(CasePathOnSandboxDrive(c.firstSkipped), 0), 0u)
          << record.args[2].text;
    } else if (record.msgId == listFullId) {
      ++listWarnings;
      ASSERT_EQ(record.args.size(), 3u);
      EXPECT_EQ(record.args[0].text, "createInFolders");
      EXPECT_EQ(record.Number(1), 1000u);
      EXPECT_EQ(record.args[2].text,
                c.firstLeftOut != nullptr ? CasePathOnSandboxDrive(c.firstLeftOut) : "");
    } else if (record.msgId == noRoomId) {
      ++noRoomErrors;
    }
  }
  EXPECT_EQ(skippedWarnings, 1);
  EXPECT_EQ(listWarnings, c.firstLeftOut != nullptr ? 1 : 0);
  EXPECT_EQ(noRoomErrors, 0);
  EXPECT_EQ(log.CountAtLevel(3), static_cast<size_t>(skippedWarnings + listWarnings));
}

INSTANTIATE_TEST_SUITE_P(
    ManyProfiles, Coverage,
    testing::Values(
        // 1000 profiles, one rule per folder kind: the registry's 999
        // folders beside the marker's are the first 999 profile folders.
        CoverageCase{"ThousandProfilesOneRulePerKind",
                     997,
                     {R"("%USER%")", R"("%DOCUMENTS%")", R"("%DESKTOP%")", R"("%DOWNLOADS%")"},
                     999,
                     0,
                     1 + 3 * 1000,
                     "c:\\users\\u0996",
                     nullptr},
        // 600 profiles, one rule with two kinds: its list of 1000 folders
        // holds 600 profile folders and 400 Documents, of which the
        // registry takes 399.
        CoverageCase{"SixHundredProfilesTwoKindsInOneList",
                     597,
                     {R"("%USER%", "%DOCUMENTS%")"},
                     600,
                     399,
                     1,
                     "c:\\users\\u0396\\documents",
                     "C:\\Users\\u0397\\Documents"}),
    [](const testing::TestParamInfo<CoverageCase>& test) { return std::string(test.param.name); });

#if !defined(_WIN32)
// --- removal persists at once ----------------------------------------------

struct Removal {
  const char* name;
  std::function<void(ModuleUnderTest&)> remove;
};

class RemovalIsSaved : public ::testing::TestWithParam<Removal> {};

TEST_P(RemovalIsSaved, ACrashAfterItBringsNoStaleList) {
  ModuleUnderTest harness;
  harness.WriteRules(EngineTests::ExampleRules());
  const FileTree before = harness.DriveSnapshot();
  ASSERT_TRUE(InCrashingHost([&] {
    if (!harness.Start()) _exit(1);
    harness.Configure(1);
    std::ofstream(harness.Box().Root() + "/planted")
        << EngineTests::Added(before, harness.DriveSnapshot()).size();
    GetParam().remove(harness);
  }));
  const auto listed = EngineTests::ReadRegistry(harness.RegistryFile());
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
  EXPECT_NE(EngineTests::ReadWholeFile(harness.Box().Root() + "/planted"), "0");

  // The user's own file at a former decoy's path is not a decoy.
  const std::string userFile = "Users/alice/Documents/ainvoice___q7k.docx";
  harness.Box().WriteFile(userFile, "mine");
  ASSERT_TRUE(harness.Start());
  EXPECT_FALSE(harness.Touch(EngineTests::WindowsPath(userFile)));
  harness.Configure(0);
  EXPECT_EQ(EngineTests::ReadWholeFile(harness.DriveRoot() + "/" + userFile), "mine");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemovalIsSaved,
    ::testing::Values(Removal{"Cleanup", [](ModuleUnderTest& m) { m.Module()->Cleanup(); }},
                      Removal{"ModeZero", [](ModuleUnderTest& m) { m.Configure(0); }}),
    [](const ::testing::TestParamInfo<Removal>& test) { return std::string(test.param.name); });

// --- crashes during planting -----------------------------------------------

TEST(KilledWhilePlanting, ARestartWithModeZeroLeavesNoDecoy) {
  ModuleUnderTest harness;
  harness.PlantUserFiles(30);
  harness.WriteRules(EngineTests::ExampleRules());
  const FileTree userFiles = harness.DriveSnapshot();

  // How long one planting takes, to aim the kills across it.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(InCrashingHost([&] {
    if (harness.Start()) harness.Configure(1);
  }));
  const auto run = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  ASSERT_GT(run.count(), 0);

  std::mt19937 random(20261223);
  std::uniform_int_distribution<int64_t> moment(0, run.count() * 11 / 10);
  for (int round = 0; round < 60; ++round) {
    const pid_t host = fork();
    ASSERT_NE(host, -1);
    if (host == 0) {
      if (harness.Start()) {
        for (;;) harness.Configure(1);
      }
      _exit(1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    ::kill(host, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(host, &status, 0), host);
    const auto listed = EngineTests::ReadRegistry(harness.RegistryFile());
    ASSERT_TRUE(listed.has_value()) << "after kill " << round;
    for (const std::string& decoy : PlantedAsListed(userFiles, harness.DriveSnapshot())) {
      EXPECT_EQ(listed->count(decoy), 1u) << "after kill " << round << ": unlisted " << decoy;
    }
  }

  ASSERT_TRUE(harness.Start());
  harness.Configure(0);
  EXPECT_EQ(EngineTests::Differences(userFiles, harness.DriveSnapshot()), NoDifference);
}

#endif

// --- content that could not be written -------------------------------------

// Whether a planted decoy's content is complete for its type.
bool Complete(const std::string& path) {
  const std::string content = EngineTests::ReadWholeFile(path);
  const std::string extension = fs::path(path).extension().string();
  if (extension == ".pdf") return content.rfind("%%EOF") != std::string::npos;
  if (extension == ".docx") {
    const std::string endOfDirectory("PK\x05\x06", 4);
    return content.size() > 22 && content.find(endOfDirectory) == content.size() - 22;
  }
  return content.size() >= 100000 && content.size() <= 132767 && content.find('\0') >= 4096;
}

const std::string kContentRules =
    Document("q7k", {Rule(R"("createInFolders": ["C:\\Full"], "keywords": ["k"],
                              "extensions": [".pdf", ".docx", ".txt"])"),
                     Rule(R"("createInFolders": ["C:\\Full"], "keywords": ["k"],
                              "extensions": [".pdf", ".docx", ".txt"])")});

// After planting kContentRules: every decoy left is complete and listed,
// and every listed path holds a file.
void ExpectOnlyCompleteDecoysListed(ModuleUnderTest& harness, const FileTree& before) {
  const FileTree after = harness.DriveSnapshot();
  const auto listed = EngineTests::ReadRegistry(harness.RegistryFile());
  ASSERT_TRUE(listed.has_value());
  for (const std::string& file : EngineTests::Added(before, after)) {
    EXPECT_TRUE(Complete(harness.NativePath(file))) << file;
    EXPECT_EQ(listed->count(EngineTests::WindowsPath(file, true)), 1u) << file;
  }
  std::set<std::string> onDrive;
  for (const auto& [file, content] : after) onDrive.insert(EngineTests::WindowsPath(file, true));
  for (const std::string& path : *listed) {
    EXPECT_EQ(onDrive.count(path), 1u) << "listed but absent: " << path;
  }
}

TEST(IncompleteContent, AFailedWriteRemovesAndUnlistsTheDecoy) {
  // The nth write of the run fails: some of them a registry save's, the
  // others a decoy's.
  uint32_t writes = 0;
  {
    ModuleUnderTest clean;
    clean.WriteRules(kContentRules);
    ASSERT_TRUE(clean.Start());
    Korvane::Platform::ArmFault(Korvane::Platform::FaultPoint::kWrite, 0);
    clean.Configure(1);
    writes = Korvane::Platform::FaultCalls(Korvane::Platform::FaultPoint::kWrite);
  }
  ASSERT_GT(writes, 6u);
  int decoysRemoved = 0;
  for (uint32_t nth = 1; nth <= writes; ++nth) {
    ModuleUnderTest harness;
    harness.Box().WriteFile("Full/user file.txt", "mine");
    harness.WriteRules(kContentRules);
    const FileTree before = harness.DriveSnapshot();
    ASSERT_TRUE(harness.Start());
    TestSupport::LogCapture log;
    Korvane::Platform::ArmFault(Korvane::Platform::FaultPoint::kWrite, nth);
    harness.Configure(1);
    Korvane::Platform::DisarmFaults();
    decoysRemoved += LoggedMessage(log, "decoy content incomplete: decoy removed") ? 1 : 0;
    ExpectOnlyCompleteDecoysListed(harness, before);
    harness.Destroy();
    EXPECT_EQ(EngineTests::Differences(before, harness.DriveSnapshot()), NoDifference) << nth;
  }
  EXPECT_GT(decoysRemoved, 0);
}

#if !defined(_WIN32)
// A small tmpfs mounted as root: POSIX only.
TEST(IncompleteContent, AFullDiskLeavesNoPartialDecoy) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
  ModuleUnderTest harness;
  const std::string full = harness.DriveRoot() + "/Full";
  fs::create_directories(full);
  if (mount("dq14full", full.c_str(), "tmpfs", 0, "size=96k") != 0) {
    GTEST_SKIP() << "tmpfs cannot be mounted here";
  }
  harness.Box().WriteFile("Full/user file.txt", std::string(40000, 'u'));
  harness.WriteRules(kContentRules);
  const FileTree before = harness.DriveSnapshot();
  ASSERT_TRUE(harness.Start());
  TestSupport::LogCapture log;
  harness.Configure(1);
  EXPECT_TRUE(LoggedMessage(log, "decoy content incomplete: decoy removed"));
  ExpectOnlyCompleteDecoysListed(harness, before);
  harness.Destroy();
  EXPECT_EQ(EngineTests::Differences(before, harness.DriveSnapshot()), NoDifference);
  umount2(full.c_str(), MNT_DETACH);
}
#endif

// --- names that would leave their folder -----------------------------------

struct UnfitName {
  const char* name;
  std::string keyId;
  std::string extension;
};

class UnfitNames : public ::testing::TestWithParam<UnfitName> {};

TEST_P(UnfitNames, TheRuleIsSkippedAndNothingLandsOutsideItsFolder) {
  const UnfitName& c = GetParam();
  ModuleUnderTest harness;
  harness.Box().WriteFile("Rule/keep.txt", "mine");
  harness.Box().WriteFile("Good/keep.txt", "mine");
  harness.WriteRules(Document(
      c.keyId,
      {Rule(R"("createInFolders": ["C:\\Rule"], "extensions": [")" + c.extension + R"("])"),
       Rule(R"("createInFolders": ["C:\\Good"], "extensions": [".txt"])")}));
  const FileTree before = harness.DriveSnapshot();
  ASSERT_TRUE(harness.Start());
  TestSupport::LogCapture log;
  harness.Configure(1);
  const bool keyIdFits = c.keyId.find_first_of("\\/:") == std::string::npos;
  EXPECT_TRUE(LoggedMessage(log, keyIdFits ? "extension is no plain name part: rule skipped"
                                           : "key identifier is no plain name part: rule skipped"));
  for (const std::string& file : EngineTests::Added(before, harness.DriveSnapshot())) {
    const bool inGoodFolder = file.rfind("Good/", 0) == 0 && file.find('/', 5) == std::string::npos;
    EXPECT_TRUE(file == "tolodecoyfile" || (keyIdFits && inGoodFolder)) << file;
  }
  harness.Destroy();
  EXPECT_EQ(EngineTests::Differences(before, harness.DriveSnapshot()), NoDifference);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnfitNames,
    ::testing::Values(UnfitName{"KeyIdClimbsUp", "\\\\..\\\\..\\\\escaped", ".txt"},
                      UnfitName{"KeyIdWithSlash", "a/b", ".txt"},
                      UnfitName{"KeyIdWithColon", "q7k:stream", ".txt"},
                      UnfitName{"ExtensionClimbsUp", "q7k", "\\\\..\\\\..\\\\escaped.txt"},
                      UnfitName{"ExtensionWithSlash", "q7k", "/x.txt"},
                      UnfitName{"ExtensionWithControl", "q7k", ".t\\u0001xt"}),
    [](const ::testing::TestParamInfo<UnfitName>& test) { return std::string(test.param.name); });

// --- a query without a verdict cell ----------------------------------------

TEST(Query, ANullVerdictCellAnswersFalseWithoutAWrite) {
  ModuleUnderTest harness;
  harness.WriteRules(
      Document("q7k", {Rule(R"("createInFolders": ["C:\\Q"], "extensions": [".txt"])")}));
  fs::create_directories(harness.DriveRoot() + "/Q");
  ASSERT_TRUE(harness.Start());
  harness.Configure(1);
  std::string decoy;
  for (const auto& entry : fs::directory_iterator(harness.DriveRoot() + "/Q")) {
    decoy = EngineTests::WindowsPath("Q/" + entry.path().filename().string());
  }
  ASSERT_FALSE(decoy.empty());
  uint32_t cell = 0;
  const auto withCell = EngineTests::QueryEvent(decoy, &cell, 1);
  EXPECT_TRUE(harness.Module()->OnEvent(TestHost::AsRecord(withCell)));
  EXPECT_EQ(cell, 1u);
  const auto withoutCell = EngineTests::QueryEvent(decoy, nullptr, 1);
  EXPECT_FALSE(harness.Module()->OnEvent(TestHost::AsRecord(withoutCell)));
}

// --- documents that fill the rules buffer ----------------------------------

TEST(LargeDocuments, TwentyRealisticRulesArePlanted) {
  ModuleUnderTest harness;
  std::vector<std::string> rules;
  for (int i = 0; i < 20; ++i) {
    const std::string folder = "C:\\\\Shared\\\\Team " + std::to_string(i);
    fs::create_directories(harness.DriveRoot() + "/Shared/Team " + std::to_string(i));
    rules.push_back(R"({"meta": {"name": "team )" + std::to_string(i) +
                    R"( shares", "description": "bait in the team's shared folder"},
      "rules": {"createInFolders": [")" +
                    folder + R"("],
                "ignoreFolders": ["\\Users\\Public\\"],
                "keywords": ["salary", "passwords", "contract"],
                "extensions": [".txt"], "firstList": )" +
                    (i % 2 ? "true" : "false") +
                    R"(, "lastList": false, "onlyCurrentUser": false}})");
  }
  const std::string text = Document("q7k", rules);
  ASSERT_GT(text.size(), 6000u);
  ASSERT_LT(text.size(), 10240u);
  harness.WriteRules(text);
  ASSERT_TRUE(harness.Start());
  harness.Configure(1);
  for (int i = 0; i < 20; ++i) {
    const fs::path folder = harness.DriveRoot() + "/Shared/Team " + std::to_string(i);
    EXPECT_GE(std::distance(fs::directory_iterator(folder), fs::directory_iterator{}), 1) << i;
  }
}

TEST(LargeDocuments, AFiveThousandValueListIsParsed) {
  ModuleUnderTest harness;
  const std::string rule = Rule(R"("createInFolders": ["C:\\L"], "extensions": [".txt"])");
  // On Windows the folder moves onto the sandbox drive, a longer name: the
  // list is as much shorter, so that the document still fills the buffer.
  const size_t longer = EngineTests::OnSandboxDrive(rule).size() - rule.size();
  std::string padding = "[";
  for (size_t i = 0; i < 5000 - (longer + 1) / 2; ++i) padding += "0,";
  padding.back() = ']';
  const std::string text = R"({"meta": {"name": "", "description": "", "author": "", "date": "",
    "keyid": "q7k", "padding": )" +
                           padding + R"(}, "rules": [)" + rule + "]}";
  ASSERT_LT(EngineTests::OnSandboxDrive(text).size(), 10240u);
  fs::create_directories(harness.DriveRoot() + "/L");
  harness.WriteRules(text);
  ASSERT_TRUE(harness.Start());
  harness.Configure(1);
  EXPECT_GE(
      std::distance(fs::directory_iterator(harness.DriveRoot() + "/L"), fs::directory_iterator{}),
      1);
}

}  // namespace
