// A host that crashes after planting: the module is never destroyed, so its
// registry file is all that is left. A fresh module started on the same data
// folder must know the previous decoys and remove exactly them.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/engine/engine_harness.h"

namespace {

using EngineTests::FileTree;
using EngineTests::ModuleUnderTest;

const std::vector<std::string> NoDifference;

TEST(Restart, FreshModuleFindsAndRemovesTheDecoysOfACrashedOne) {
  ModuleUnderTest harness;
  harness.PlantUserFiles(60);
  harness.WriteRules(EngineTests::ExampleRules());
  const FileTree userFiles = harness.DriveSnapshot();

  // The crashing host: plants, then ends without destroying the module.
  ASSERT_TRUE(harness.PlantInACrashingHost());

  const std::set<std::string> planted = EngineTests::Added(userFiles, harness.DriveSnapshot());
  ASSERT_GT(planted.size(), 10u);
  const auto registry = EngineTests::ReadRegistry(harness.RegistryFile());
  ASSERT_TRUE(registry.has_value());
  std::set<std::string> plantedAsListed;
  for (const std::string& file : planted) {
    plantedAsListed.insert(EngineTests::WindowsPath(file, true));
  }
  EXPECT_EQ(*registry, plantedAsListed);

  // A file the user adds next to the decoys after the crash is not theirs.
  harness.Box().WriteFile("Users/alice/Documents/after the crash.txt", "new");

  ASSERT_TRUE(harness.Start());
  for (const std::string& file : planted) {
    EXPECT_TRUE(harness.Touch(EngineTests::WindowsPath(file))) << file;
  }
  EXPECT_FALSE(
      harness.Touch(EngineTests::WindowsPath("Users/alice/Documents/after the crash.txt")));

  harness.Configure(0);
  FileTree expected = userFiles;
  expected["Users/alice/Documents/after the crash.txt"] = "new";
  EXPECT_EQ(EngineTests::Differences(expected, harness.DriveSnapshot()), NoDifference);
  harness.Destroy();
  const auto emptied = EngineTests::ReadRegistry(harness.RegistryFile());
  ASSERT_TRUE(emptied.has_value());
  EXPECT_TRUE(emptied->empty());
}

}  // namespace
