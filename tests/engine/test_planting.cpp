// A whole planting run through the loaded module, in a sandbox drive.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "test_host.h"

namespace {

namespace fs = std::filesystem;
using TestHost::CountingAllocator;
using TestHost::FakeServices;
using TestHost::FixedSettings;
using TestHost::LoadedModule;
using TestHost::RecordingReporter;
using TestHost::Sandbox;

// A file that can't be opened reads as an empty string, not as an error, so callers that compare
// content see a mismatch.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every regular file below `root`, relative to it.
std::set<std::string> FilesBelow(const fs::path& root) {
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Directories are skipped, so comparing two of these sets shows files added or removed but not
    // an empty folder left behind.
    if (entry.is_regular_file()) files.insert(fs::relative(entry.path(), root).string());
  }
  return files;
}

class PlantingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox.AddProfile("alice");
    sandbox.AddProfile("bob");
    fs::create_directories(sandbox.Drive() + "/Shared");
    sandbox.WriteFile("Users/alice/Documents/report.odt", "alice's own report");
    // The rules and the user's report are on the drive before the module starts, so they belong to
    // the "before" listing and never count as planted.
    sandbox.WriteFile(".decoyRules", ReadFile(DECOY_EXAMPLE_RULES));
    module = library.Init(&allocator);
    ASSERT_NE(module, nullptr);
    ASSERT_TRUE(module->Attach(&services, &second));
    ASSERT_TRUE(module->Start(nullptr));
  }

  // Runs even when an assertion in SetUp failed, hence the null check. Destroy comes before the
  // count, since whatever the module still held would show up as outstanding, and before Uninit.
  void TearDown() override {
    if (module != nullptr) module->Destroy(1);
    EXPECT_EQ(allocator.Outstanding(), 0u);
    library.Uninit();
  }

  Sandbox sandbox;
  LoadedModule library;
  CountingAllocator allocator;
  RecordingReporter reporter;
  // Keeps a pointer to reporter, so reporter must stay declared above it: members are built in
  // order and destroyed in reverse.
  FakeServices services{&reporter};
  int second = 0;
  QMT::Module::Interface* module = nullptr;
};

TEST_F(PlantingTest, ExampleRulesPlantNamedDecoysAndCleanupRemovesThem) {
  const std::set<std::string> before = FilesBelow(sandbox.Drive());
  FixedSettings plant(1);
  module->Configure(&plant);
  const std::set<std::string> after = FilesBelow(sandbox.Drive());

  std::set<std::string> planted;
  for (const std::string& file : after) {
    if (!before.count(file)) planted.insert(file);
  }
  // With nothing planted, the loops below would pass without checking anything.
  ASSERT_FALSE(planted.empty());
  EXPECT_TRUE(planted.count("tolodecoyfile"));
  // Both patterns must match the whole relative path. "Users/bob/Documents/!invoice_2q7k.pdf"
  // fits: "!" as first character, the optional word, "_2" as filler, then the q7k ending.
  const std::regex documentsDecoy(
      R"(Users/(alice|bob)/(Documents|Downloads)/[a !#$&'()+,\-{}~](invoice|statement|passwords)?[_ a-z0-9]*q7k\.(docx|pdf|txt))");
  const std::regex desktopDecoy(R"((Users/[a-z]+/Desktop|Shared)/z[_ a-z0-9]*q7k\.(xlsx|jpg))");
  for (const std::string& file : planted) {
    if (file == "tolodecoyfile") continue;
    EXPECT_TRUE(std::regex_match(file, documentsDecoy) || std::regex_match(file, desktopDecoy))
        << file;
  }

  // Every decoy is a hit; the user's own file is not.
  for (const std::string& file : planted) {
    // "Users/bob/Desktop/z1q7k.jpg" becomes "C:\Users\bob\Desktop\z1q7k.jpg", the form the events
    // carry.
    std::string windows = "C:\\" + file;
    for (char& c : windows) c = c == '/' ? '\\' : c;
    const auto record = TestHost::EventRecordBuilder::Event(40, windows);
    EXPECT_TRUE(module->OnEvent(TestHost::AsRecord(record))) << windows;
  }
  const auto userFile =
      TestHost::EventRecordBuilder::Event(40, "C:\\Users\\alice\\Documents\\report.odt");
  EXPECT_FALSE(module->OnEvent(TestHost::AsRecord(userFile)));
  // One report per decoy: with 12 planted, a 13th would mean the user's file was reported too.
  EXPECT_EQ(reporter.Reports().size(), planted.size());

  EXPECT_TRUE(module->Cleanup());
  EXPECT_EQ(FilesBelow(sandbox.Drive()), before);
  EXPECT_EQ(ReadFile(sandbox.Drive() + "/Users/alice/Documents/report.odt"), "alice's own report");
}

}  // namespace
