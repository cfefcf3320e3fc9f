// Configure: reading the rules file and the planting mode, and every way a
// rules document can fail, through the loaded module.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/engine/engine_harness.h"
#include "tests/support/log_capture.h"

namespace {

namespace fs = std::filesystem;
const std::vector<std::string> NoDifference;
using EngineTests::FileTree;
using EngineTests::ModuleUnderTest;
using TestHost::FixedSettings;

const std::string kMeta =
    R"("meta": {"name": "n", "description": "d", "author": "a", "date": "t", "keyid": "kx"})";

// A rule that plants ".txt" decoys into the literal folder C:\R<n>.
std::string Rule(int n, const std::string& extraSettings = "") {
  return R"({"meta": {"name": "rule )" + std::to_string(n) +
         R"(", "description": "d"}, "rules": {"createInFolders": ["C:\\R)" + std::to_string(n) +
         R"("], "keywords": ["k"], "extensions": [".txt"])" + extraSettings + "}}";
}

std::string Document(const std::string& meta, const std::string& rules) {
  return "{" + meta + ", " + rules + "}";
}

const std::string kThreeRules =
    Document(kMeta, R"("rules": [)" + Rule(1) + ", " + Rule(2) + ", " + Rule(3) + "]");

// `document` padded with trailing spaces to exactly `size` bytes.
std::string PaddedTo(const std::string& document, size_t size) {
  return document + std::string(size - document.size(), ' ');
}

class ConfigureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"R1", "R2", "R3"})
      fs::create_directories(harness.DriveRoot() + "/" + folder);
    harness.Box().WriteFile("R2/own.txt", "own");
    userFiles = harness.DriveSnapshot();
    ASSERT_TRUE(harness.Start());
  }

  // Configures with `mode` and answers the settings source's calls.
  std::vector<FixedSettings::Call> Configure(int mode) {
    FixedSettings settings(mode);
    harness.Module()->Configure(&settings);
    return settings.Calls();
  }

  // The folders (relative) that hold files the runs added, the drive root as
  // "" for the marker.
  std::set<std::string> FoldersWithDecoys() const {
    std::set<std::string> folders;
    for (const std::string& file : EngineTests::Added(userFiles, harness.DriveSnapshot())) {
      folders.insert(fs::path(file).parent_path().string());
    }
    return folders;
  }

  // The levels of the warnings and errors logged since the last Clear.
  std::vector<uint32_t> Problems() const {
    std::vector<uint32_t> levels;
    for (const TestSupport::CapturedRecord& record : log.Records()) {
      if (record.level > 1) levels.push_back(record.level);
    }
    return levels;
  }

  void PlantThreeRules() {
    harness.WriteRules(kThreeRules);
    Configure(1);
    ASSERT_EQ(FoldersWithDecoys(), (std::set<std::string>{"", "R1", "R2", "R3"}));
    log.Clear();
  }

  ModuleUnderTest harness;
  TestSupport::LogCapture log;
  FileTree userFiles;
};

// A rules text that cannot be used changes nothing: nothing removed or
// planted, the mode not even read; logged as an error, then a warning.
TEST_F(ConfigureTest, UnusableRulesTextChangesNothing) {
  struct Case {
    const char* what;
    bool writeFile;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no rules file", false, ""},
      {"empty file", true, ""},
      {"not JSON", true, "{\"meta\": {"},
      {"exactly 10240 bytes", true, PaddedTo(EngineTests::OnSandboxDrive(kThreeRules), 10240)},
      {"20000 bytes", true, PaddedTo(EngineTests::OnSandboxDrive(kThreeRules), 20000)},
  };
  for (const Case& c : cases) {
    PlantThreeRules();
    fs::remove(harness.Box().RulesFile());
    if (c.writeFile) harness.WriteRules(c.text);
    const FileTree planted = harness.DriveSnapshot();
    EXPECT_TRUE(Configure(0).empty()) << c.what << ": the mode was read";
    EXPECT_EQ(EngineTests::Differences(planted, harness.DriveSnapshot()), NoDifference) << c.what;
    // The module's error and warning come last, after whatever the parser
    // reported.
    const std::vector<uint32_t> problems = Problems();
    ASSERT_GE(problems.size(), 2u) << c.what;
    EXPECT_EQ(std::vector<uint32_t>(problems.end() - 2, problems.end()),
              (std::vector<uint32_t>{5, 3}))
        << c.what;
  }
}

TEST_F(ConfigureTest, RulesOfJustBelowTheBufferSizeAreUsed) {
  harness.WriteRules(PaddedTo(EngineTests::OnSandboxDrive(kThreeRules), 10239));
  Configure(1);
  EXPECT_EQ(FoldersWithDecoys(), (std::set<std::string>{"", "R1", "R2", "R3"}));
  EXPECT_TRUE(Problems().empty());
}

// A "meta" block without members or without one of its five strings: the old
// decoys are gone (removal runs first) and nothing is planted, not even the
// marker.
TEST_F(ConfigureTest, InvalidMetaRemovesEverythingAndPlantsNothing) {
  const std::string rules = R"("rules": [)" + Rule(1) + "]";
  const std::vector<std::string> metas = {
      R"("meta": {})",
      R"("meta": {"description": "d", "author": "a", "date": "t", "keyid": "kx"})",
      R"("meta": {"name": "n", "author": "a", "date": "t", "keyid": "kx"})",
      R"("meta": {"name": "n", "description": "d", "date": "t", "keyid": "kx"})",
      R"("meta": {"name": "n", "description": "d", "author": "a", "keyid": "kx"})",
      R"("meta": {"name": "n", "description": "d", "author": "a", "date": "t"})",
      R"("meta": {"name": "n", "description": "d", "author": "a", "date": "t", "keyid": 7})",
      R"("meta": [1, 2])",
      R"("meta": "text")",
      R"("other": {})",
  };
  for (const std::string& meta : metas) {
    PlantThreeRules();
    harness.WriteRules(Document(meta, rules));
    Configure(1);
    EXPECT_EQ(EngineTests::Differences(userFiles, harness.DriveSnapshot()), NoDifference) << meta;
    EXPECT_EQ(Problems(), std::vector<uint32_t>{5}) << meta;
  }
}

TEST_F(ConfigureTest, EmptyTextsCountAsPresent) {
  harness.WriteRules(Document(
      R"("meta": {"name": "", "description": "", "author": "", "date": "", "keyid": "kx"})",
      R"("rules": [{"meta": {"name": "", "description": ""}, "rules": {"createInFolders": ["C:\\R1"], "extensions": [".txt"]}}])"));
  Configure(1);
  EXPECT_EQ(FoldersWithDecoys(), (std::set<std::string>{"", "R1"}));
  EXPECT_TRUE(Problems().empty());
}

TEST_F(ConfigureTest, NoRulesPlantOnlyTheMarker) {
  for (const std::string rules : {R"("rules": [])", R"("rules": {})", R"("x": 1)"}) {
    PlantThreeRules();
    harness.WriteRules(Document(kMeta, rules));
    Configure(1);
    const std::set<std::string> added = EngineTests::Added(userFiles, harness.DriveSnapshot());
    EXPECT_EQ(added, std::set<std::string>{"tolodecoyfile"}) << rules;
    EXPECT_EQ(Problems(), std::vector<uint32_t>{5}) << rules;
  }
}

// The first broken rule ends the walk: the rules before it are planted, it
// and the rules after it are not.
TEST_F(ConfigureTest, BrokenRuleStopsTheWalkAfterTheEarlierRules) {
  const std::vector<std::string> brokenSecondRules = {
      R"({"meta": {}, "rules": {"extensions": [".txt"]}})",
      R"({"meta": {"description": "d"}, "rules": {"extensions": [".txt"]}})",
      R"({"meta": {"name": "n"}, "rules": {"extensions": [".txt"]}})",
      R"({"meta": {"name": "n", "description": "d"}, "rules": {}})",
      R"({"meta": {"name": "n", "description": "d"}})",
      R"({"rules": {"createInFolders": ["C:\\R2"]}})",
      R"("not an object")",
  };
  for (const std::string& broken : brokenSecondRules) {
    PlantThreeRules();
    harness.WriteRules(
        Document(kMeta, R"("rules": [)" + Rule(1) + ", " + broken + ", " + Rule(3) + "]"));
    Configure(1);
    EXPECT_EQ(FoldersWithDecoys(), (std::set<std::string>{"", "R1"})) << broken;
    EXPECT_EQ(Problems(), std::vector<uint32_t>{5}) << broken;
  }
}

TEST_F(ConfigureTest, ModeZeroRemovesAndOtherModesDoNothing) {
  PlantThreeRules();
  const FileTree planted = harness.DriveSnapshot();
  for (const int mode : {2, 7, 255}) {
    Configure(mode);
    EXPECT_EQ(EngineTests::Differences(planted, harness.DriveSnapshot()), NoDifference) << mode;
  }
  Configure(0);
  EXPECT_EQ(EngineTests::Differences(userFiles, harness.DriveSnapshot()), NoDifference);
}

TEST_F(ConfigureTest, ModeReadsTheSettingAndKeepsItsValueWhenTheHostWritesNothing) {
  harness.WriteRules(kThreeRules);
  // After Init the mode is 0: removal only.
  const auto calls = Configure(FixedSettings::kWritesNothing);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, QMT::Module::kPlantingModeSettingId);
  EXPECT_EQ(calls[0].reserved1, 0u);
  EXPECT_EQ(calls[0].reserved2, 0u);
  EXPECT_EQ(EngineTests::Differences(userFiles, harness.DriveSnapshot()), NoDifference);

  Configure(1);
  const std::set<std::string> first = EngineTests::Added(userFiles, harness.DriveSnapshot());
  // The mode stays 1: the set is replaced by a new one.
  Configure(FixedSettings::kWritesNothing);
  const std::set<std::string> second = EngineTests::Added(userFiles, harness.DriveSnapshot());
  EXPECT_GE(second.size(), 4u);
  for (const std::string& file : first) {
    if (file != "tolodecoyfile") {
      EXPECT_FALSE(second.contains(file)) << file;
    }
  }
}

// Settings that are given empty or with elements of the wrong type fall back
// or skip, and only the rule's own extensions are planted when it has some.
TEST_F(ConfigureTest, ListsGivenEmptyCountAsAbsent) {
  harness.WriteRules(Document(
      kMeta,
      R"("rules": [{"meta": {"name": "n", "description": "d"}, "rules": {"createInFolders": ["C:\\R1"], "extensions": [], "keywords": []}},
                   {"meta": {"name": "n", "description": "d"}, "rules": {"createInFolders": ["C:\\R2", 5], "extensions": [".TXT", true]}}])"));
  Configure(1);
  std::set<std::string> extensionsInR1;
  std::set<std::string> extensionsInR2;
  for (const std::string& file : EngineTests::Added(userFiles, harness.DriveSnapshot())) {
    const fs::path path(file);
    if (path.parent_path() == "R1") extensionsInR1.insert(path.extension().string());
    if (path.parent_path() == "R2") extensionsInR2.insert(path.extension().string());
  }
  EXPECT_EQ(extensionsInR1,
            (std::set<std::string>{".docx", ".txt", ".pdf", ".xlsx", ".jpg", ".png"}));
  EXPECT_EQ(extensionsInR2, std::set<std::string>{".txt"});
  // The two elements that are not strings are each skipped with a warning.
  EXPECT_EQ(Problems(), (std::vector<uint32_t>{3, 3}));
}

TEST_F(ConfigureTest, IgnoringTheDriveRootLeavesNoTarget) {
  harness.WriteRules(Document(
      kMeta,
      R"("rules": [{"meta": {"name": "n", "description": "d"}, "rules": {"ignoreFolders": ["C:\\"]}}])"));
  Configure(1);
  EXPECT_EQ(EngineTests::Added(userFiles, harness.DriveSnapshot()),
            std::set<std::string>{"tolodecoyfile"});
}

// With only "onlyCurrentUser", the built-in folders of the current user and
// the drive root get the built-in extensions; no other profile gets any.
TEST_F(ConfigureTest, OnlyCurrentUserWithBuiltInFolders) {
  harness.WriteRules(Document(
      kMeta,
      R"("rules": [{"meta": {"name": "n", "description": "d"}, "rules": {"onlyCurrentUser": true}}])"));
  Configure(1);
  std::set<std::string> folders = FoldersWithDecoys();
#if defined(_WIN32)
  const char* const applicationData = "Users/alice/AppData/Roaming";
#else
  const char* const applicationData = "Users/alice/.config";
#endif
  EXPECT_EQ(folders, (std::set<std::string>{"", "Users/alice", applicationData,
                                            "Users/alice/Documents", "Users/alice/Downloads",
                                            "Users/alice/Desktop", "Users/alice/Pictures"}));
}

}  // namespace
