// What a user puts at a decoy's name is hers: a text saved over a decoy the
// way editors save (a new file renamed over the name), a file moved onto
// it, a decoy written over in place. Re-planting, cleanup and destruction
// keep such a file with its content, report it once, and stop listing it;
// after a restart, when the module knows its decoys only by their form,
// the same holds, while the decoys nobody touched are removed.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/registry/registry.h"
#include "tests/engine/engine_harness.h"
#include "tests/support/log_capture.h"

namespace {

using EngineTests::FileTree;
using EngineTests::ModuleUnderTest;

const std::vector<std::string> NoDifference;

// A way of putting a user's file at a decoy's name.
enum class Replacement { kSavedByRename, kMovedOnto, kWrittenInPlace };

const char* NameOf(Replacement replacement) {
  switch (replacement) {
    case Replacement::kSavedByRename:
      return "saved by rename";
    case Replacement::kMovedOnto:
      return "moved onto";
    case Replacement::kWrittenInPlace:
      return "written in place";
  }
  return "?";
}

// Puts `content` at the decoy `path` (native) the way `replacement` says.
void Replace(const std::string& path, Replacement replacement, const std::string& content) {
  namespace fs = std::filesystem;
  switch (replacement) {
    case Replacement::kSavedByRename: {
      const std::string temporary = path + ".swp";
      std::ofstream(temporary, std::ios::binary) << content;
      // A rename that replaces the decoy in one step (MoveFileEx's replace
      // on Windows, rename(2) on POSIX).
      fs::rename(temporary, path);
      break;
    }
    case Replacement::kMovedOnto: {
      const std::string elsewhere = path.substr(0, path.rfind('/')) + "/../moved in.bin";
      std::ofstream(elsewhere, std::ios::binary) << content;
      fs::rename(elsewhere, path);
      break;
    }
    case Replacement::kWrittenInPlace: {
      // The decoy's own file, truncated and written: the same file.
      ASSERT_TRUE(fs::is_regular_file(path)) << path;
      std::ofstream file(path, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
      ASSERT_TRUE(file.is_open()) << path;
      file << content;
      break;
    }
  }
}

// How many times each path was reported as kept at a decoy's name.
std::map<std::string, int> KeptReports(const TestSupport::LogCapture& log) {
  std::map<std::string, int> reports;
  for (const TestSupport::CapturedRecord& record : log.Records()) {
    if (record.msgId != QMT::Module::Registry::kKeptFileMessageId) continue;
    EXPECT_EQ(record.args.size(), 1u);
    if (!record.args.empty()) ++reports[record.args[0].text];
  }
  return reports;
}

// One planted decoy of each kind (filler, PDF, DOCX), as relative paths.
std::vector<std::string> OneOfEachKind(const std::set<std::string>& planted) {
  std::vector<std::string> chosen;
  for (const char* extension : {".txt", ".pdf", ".docx"}) {
    for (const std::string& file : planted) {
      const std::string ending(extension);
      if (file.size() > ending.size() &&
          file.compare(file.size() - ending.size(), ending.size(), ending) == 0) {
        chosen.push_back(file);
        break;
      }
    }
  }
  return chosen;
}

struct Replaced {
  std::string file;  // relative
  std::string content;
};

// Replaces the first decoy of each kind, each in one of the three ways.
std::vector<Replaced> ReplaceOneOfEach(ModuleUnderTest& harness,
                                       const std::set<std::string>& planted) {
  const std::vector<std::string> chosen = OneOfEachKind(planted);
  EXPECT_EQ(chosen.size(), 3u);
  const Replacement ways[] = {Replacement::kSavedByRename, Replacement::kMovedOnto,
                              Replacement::kWrittenInPlace};
  std::vector<Replaced> replaced;
  for (size_t i = 0; i < chosen.size() && i < 3; ++i) {
    const std::string content = std::string("the user's own, ") + NameOf(ways[i]) + "\n";
    Replace(harness.DriveRoot() + "/" + chosen[i], ways[i], content);
    replaced.push_back({chosen[i], content});
  }
  return replaced;
}

void ExpectKeptAndReportedOnce(ModuleUnderTest& harness, const std::vector<Replaced>& replaced,
                               const TestSupport::LogCapture& log) {
  const FileTree now = harness.DriveSnapshot();
  std::map<std::string, int> expectedReports;
  for (const Replaced& file : replaced) {
    const auto found = now.find(file.file);
    ASSERT_NE(found, now.end()) << file.file;
    EXPECT_EQ(found->second, file.content) << file.file;
    expectedReports[EngineTests::WindowsPath(file.file, true)] = 1;
  }
  EXPECT_EQ(KeptReports(log), expectedReports);
  const auto listed = EngineTests::ReadRegistry(harness.RegistryFile());
  ASSERT_TRUE(listed.has_value());
  for (const Replaced& file : replaced) {
    EXPECT_EQ(listed->count(EngineTests::WindowsPath(file.file, true)), 0u) << file.file;
  }
}

TEST(ReplacedDecoys, KeptThroughReplantingAndDestructionAndReportedOnce) {
  ModuleUnderTest harness;
  harness.PlantUserFiles(20);
  harness.WriteRules(EngineTests::ExampleRules());
  const FileTree userFiles = harness.DriveSnapshot();
  ASSERT_TRUE(harness.Start());
  harness.Configure(1);
  const std::set<std::string> planted = EngineTests::Added(userFiles, harness.DriveSnapshot());
  ASSERT_GT(planted.size(), 10u);

  const std::vector<Replaced> replaced = ReplaceOneOfEach(harness, planted);
  ASSERT_EQ(replaced.size(), 3u);
  TestSupport::LogCapture log;
  harness.Configure(1);
  ExpectKeptAndReportedOnce(harness, replaced, log);

  // Nothing of the first set is left but the user's files (the marker
  // decoy's fixed name is planted again), and the second set goes at
  // destruction without a word about the kept ones.
  const FileTree replanted = harness.DriveSnapshot();
  for (const std::string& file : planted) {
    bool wasReplaced = file == "tolodecoyfile";
    for (const Replaced& kept : replaced) wasReplaced = wasReplaced || kept.file == file;
    if (!wasReplaced) {
      EXPECT_EQ(replanted.count(file), 0u) << "decoy left behind: " << file;
    }
  }
  harness.Destroy();
  ExpectKeptAndReportedOnce(harness, replaced, log);
  FileTree expected = userFiles;
  for (const Replaced& kept : replaced) expected[kept.file] = kept.content;
  EXPECT_EQ(EngineTests::Differences(expected, harness.DriveSnapshot()), NoDifference);
}

TEST(ReplacedDecoys, CleanupKeepsThemToo) {
  ModuleUnderTest harness;
  harness.WriteRules(EngineTests::ExampleRules());
  const FileTree userFiles = harness.DriveSnapshot();
  ASSERT_TRUE(harness.Start());
  harness.Configure(1);
  const std::vector<Replaced> replaced =
      ReplaceOneOfEach(harness, EngineTests::Added(userFiles, harness.DriveSnapshot()));
  ASSERT_EQ(replaced.size(), 3u);
  TestSupport::LogCapture log;
  ASSERT_TRUE(harness.Module()->Cleanup());
  ExpectKeptAndReportedOnce(harness, replaced, log);
  harness.Destroy();
  ExpectKeptAndReportedOnce(harness, replaced, log);
}

TEST(ReplacedDecoys, AfterARestartTheContentDecides) {
  ModuleUnderTest harness;
  harness.PlantUserFiles(20);
  harness.WriteRules(EngineTests::ExampleRules());
  const FileTree userFiles = harness.DriveSnapshot();

  // The planting host ends without destroying the module: only the
  // registry file is left of it.
  ASSERT_TRUE(harness.PlantInACrashingHost());
  const std::set<std::string> planted = EngineTests::Added(userFiles, harness.DriveSnapshot());
  ASSERT_GT(planted.size(), 10u);
  const std::vector<Replaced> replaced = ReplaceOneOfEach(harness, planted);
  ASSERT_EQ(replaced.size(), 3u);

  ASSERT_TRUE(harness.Start());
  TestSupport::LogCapture log;
  harness.Configure(0);
  ExpectKeptAndReportedOnce(harness, replaced, log);
  FileTree expected = userFiles;
  for (const Replaced& kept : replaced) expected[kept.file] = kept.content;
  // Every decoy nobody touched is gone.
  EXPECT_EQ(EngineTests::Differences(expected, harness.DriveSnapshot()), NoDifference);
  harness.Destroy();
  ExpectKeptAndReportedOnce(harness, replaced, log);
}

#if !defined(_WIN32)
// A sticky shared folder and user-dirs.dirs: POSIX only.
// Run as root: a profile folder root owns and anybody may write into holds
// a user-dirs.dirs naming root's folders. The module plants nothing there.
TEST(SharedProfile, ItsUserDirsNamesNoFolderOfRoots) {
  if (geteuid() != 0) GTEST_SKIP() << "a root-owned profile among users needs root";
  ModuleUnderTest harness;
  harness.WriteRules(EngineTests::ExampleRules());
  const std::string system = harness.DriveRoot() + "/System";
  harness.Box().WriteFile("System/sudoers.d/README", "root's");
  const std::string shared = harness.DriveRoot() + "/Users/Public";
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  harness.Box().WriteFile("Users/Public/.config/user-dirs.dirs",
                          "XDG_DOCUMENTS_DIR=\"" + system + "\"\nXDG_DOWNLOAD_DIR=\"" + system +
                              "/sudoers.d\"\nXDG_DESKTOP_DIR=\"" + system + "\"\n");
  const FileTree before = harness.DriveSnapshot();
  ASSERT_TRUE(harness.Start());
  harness.Configure(1);
  const std::set<std::string> planted = EngineTests::Added(before, harness.DriveSnapshot());
  ASSERT_FALSE(planted.empty());
  for (const std::string& file : planted) {
    EXPECT_NE(file.rfind("System/", 0), 0u) << "planted in root's folder: " << file;
  }
  harness.Destroy();
  EXPECT_EQ(EngineTests::Differences(before, harness.DriveSnapshot()), NoDifference);
}

#endif

}  // namespace
