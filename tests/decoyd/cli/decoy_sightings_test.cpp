// What decoyd remembers of the decoys it saw written: a later record keeps
// a deletion seen before and forgets decoys no longer registered.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "hosts/decoyd/cli/decoy_sightings.h"
#include "qmt/platform.h"
#include "tests/support/temp_folder.h"

namespace Decoyd {
namespace {

namespace fs = std::filesystem;

class SightingsTest : public testing::Test {
 protected:
  void SetUp() override { Korvane::Platform::SetDataFolder(root.c_str()); }
  void TearDown() override { Korvane::Platform::SetDataFolder(nullptr); }
  RegisteredDecoy Decoy(const std::string& name, bool written) const {
    const std::string native = root + "/" + name;
    // The beginning of what the module writes for a ".txt" decoy.
    if (written)
      std::ofstream(native) << std::string(4096, 'a') << std::string(100000 - 4096, '\0');
    return {"c:\\" + name, native};
  }
  TestSupport::TempFolder folder{"decoyd-sightings"};
  const std::string root = folder.Path().string();
};

TEST_F(SightingsTest, ADeletionStaysKnownAcrossRecordsAndUnregisteredDecoysAreForgotten) {
  const RegisteredDecoy kept = Decoy("kept.txt", true);
  const RegisteredDecoy deleted = Decoy("deleted.txt", true);
  const RegisteredDecoy never = Decoy("never.txt", false);
  const RegisteredDecoy dropped = Decoy("dropped.txt", true);
  std::string error;
  ASSERT_TRUE(RecordSightings({{"c:\\", root, "k", {kept, deleted, never, dropped}}}, error))
      << error;
  struct stat status {};
  ASSERT_EQ(stat(SightingsPath().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  fs::remove(deleted.nativePath);
  // A later record (a restart that left the decoys alone) keeps the
  // deletion; "dropped" is no longer registered.
  ASSERT_TRUE(RecordSightings({{"c:\\", root, "k", {kept, deleted, never}}}, error)) << error;
  const std::set<std::string> seen = ReadSightings();
  EXPECT_EQ(StateOf(kept, seen), DecoyState::kPresent);
  EXPECT_EQ(StateOf(deleted, seen), DecoyState::kMissing);
  EXPECT_EQ(StateOf(never, seen), DecoyState::kNotWritten);
  EXPECT_EQ(seen.count(dropped.windowsPath), 0u);
  // Read, a decoy holding what the module wrote is present, one that a
  // user's text replaced is not, and what lies beside a decoy is listed.
  EXPECT_EQ(StateOf(kept, seen, true), DecoyState::kPresent);
  std::ofstream(kept.nativePath, std::ios::trunc) << "her own text, saved over the name\n";
  EXPECT_EQ(StateOf(kept, seen, false), DecoyState::kPresent);
  EXPECT_EQ(StateOf(kept, seen, true), DecoyState::kReplaced);
  for (const char* extra : {".enc", ".locked", ".x.y"}) std::ofstream(kept.nativePath + extra);
  std::ofstream(root + "/kept.txtenc");  // not an extension of the name
  EXPECT_EQ(FilesBeside(kept),
            (std::vector<std::string>{kept.nativePath + ".enc", kept.nativePath + ".locked",
                                      kept.nativePath + ".x.y"}));
  EXPECT_TRUE(FilesBeside(never).empty());
  EXPECT_STREQ(StateWord(DecoyState::kReplaced), "REPLACED, kept");
  EXPECT_STREQ(StateWord(DecoyState::kMissing), "MISSING");
  EXPECT_STREQ(StateWord(DecoyState::kNotWritten), "NOT WRITTEN");
}

// Decoys decoyd removed because their folder could not be watched are
// UNWATCHED, not MISSING, until a planting that watches them again; one
// back on disk, or no longer registered, is not.
TEST_F(SightingsTest, DecoysRemovedForAnUnwatchableFolderAreUnwatchedUntilTheNextRecord) {
  const RegisteredDecoy removed = Decoy("removed.txt", true);
  const RegisteredDecoy back = Decoy("back.txt", true);
  const RegisteredDecoy deleted = Decoy("deleted.txt", true);
  std::string error;
  ASSERT_TRUE(RecordSightings({{"c:\\", root, "k", {removed, back, deleted}}}, error)) << error;
  fs::remove(removed.nativePath);
  fs::remove(deleted.nativePath);
  const std::vector<std::string> unwatched = {removed.nativePath, back.nativePath,
                                              root + "/unregistered.txt"};
  ASSERT_TRUE(RecordSightings({{"c:\\", root, "k", {removed, back, deleted}}}, error, unwatched))
      << error;
  const std::set<std::string> seen = ReadSightings();
  EXPECT_EQ(ReadUnwatched(), std::set<std::string>{removed.nativePath});
  EXPECT_EQ(StateOf(removed, seen, false, ReadUnwatched()), DecoyState::kUnwatched);
  EXPECT_EQ(StateOf(back, seen, false, ReadUnwatched()), DecoyState::kPresent);
  EXPECT_EQ(StateOf(deleted, seen, false, ReadUnwatched()), DecoyState::kMissing);
  EXPECT_STREQ(StateWord(DecoyState::kUnwatched), "UNWATCHED, removed");
  EXPECT_STREQ(StateKey(DecoyState::kUnwatched), "unwatched");

  // The next planting watched the folder: nothing is unwatched any more.
  ASSERT_TRUE(RecordSightings({{"c:\\", root, "k", {removed, back, deleted}}}, error)) << error;
  EXPECT_TRUE(ReadUnwatched().empty());
  EXPECT_EQ(StateOf(removed, ReadSightings(), false, ReadUnwatched()), DecoyState::kMissing);
}

TEST_F(SightingsTest, AnUnreadableOrForeignFileMeansNothingWasSeen) {
  for (const char* text : {"", "not json", "[\"c:\\\\x\"]", "{\"seen\": 5}"}) {
    std::ofstream(SightingsPath()) << text;
    EXPECT_TRUE(ReadSightings().empty()) << text;
  }
  fs::remove(SightingsPath());
  fs::create_symlink(root + "/elsewhere", SightingsPath());
  std::ofstream(root + "/elsewhere") << R"({"seen": ["c:\\x"]})";
  EXPECT_TRUE(ReadSightings().empty()) << "a link is not followed";
}

}  // namespace
}  // namespace Decoyd
