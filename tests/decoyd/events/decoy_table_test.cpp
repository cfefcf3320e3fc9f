// The table of watched decoys: found by file identity, and what changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "hosts/decoyd/events/decoy_table.h"
#include "tests/support/temp_folder.h"

namespace Decoyd {
namespace {

TEST(DecoyTable, FindsDecoysByIdentityAndTellsWhatChanged) {
  TestSupport::TempFolder folder("decoyd-unit");
  const std::string root = folder.Path().string();
  const std::string written = root + "/written.txt";
  const std::string deleted = root + "/deleted.txt";
  const std::string replaced = root + "/replaced.txt";
  const std::string untouched = root + "/untouched.txt";
  for (const std::string& path : {written, deleted, replaced, untouched}) {
    std::ofstream(path) << "bait";
  }
  DecoyTable table;
  for (const std::string& path : {written, deleted, replaced, untouched}) {
    ASSERT_TRUE(table.Add(path, "C:\\x"));
  }
  EXPECT_FALSE(table.Add(root, "C:\\x")) << "a folder is no decoy";
  ASSERT_EQ(table.Folders().size(), 1u);
  EXPECT_EQ(table.Folders()[0].decoys.size(), 4u);
  EXPECT_EQ(table.FindEntry(0, "deleted.txt"), 1u);
  EXPECT_FALSE(table.FindEntry(0, "other.txt"));
  struct stat status {};
  ASSERT_EQ(stat(replaced.c_str(), &status), 0);
  EXPECT_EQ(table.Find(status.st_dev, status.st_ino), 2u);

  std::ofstream(written, std::ios::app) << " and more";
  ASSERT_EQ(unlink(deleted.c_str()), 0);
  // The replacement exists before the decoy goes, so it cannot be given the
  // decoy's inode number again.
  std::ofstream(root + "/other") << "bait";
  ASSERT_EQ(rename((root + "/other").c_str(), replaced.c_str()), 0);
  EXPECT_EQ(table.Change(0), FileOperation::kWrite);
  EXPECT_EQ(table.Change(1), FileOperation::kDelete);
  EXPECT_EQ(table.Change(2), FileOperation::kRenameTo);
  EXPECT_FALSE(table.Change(3));
}

// A registered decoy with nothing at its name is listed by name, so that an
// entry event queued before the watch still names it; it has no identity
// and nothing to compare, and a name with something at it, or in a folder
// that is not there, is not listed so.
TEST(DecoyTable, ADecoyGoneBeforeTheWatchIsKnownByItsNameOnly) {
  TestSupport::TempFolder folder("decoyd-unit");
  const std::string root = folder.Path().string();
  const std::string present = root + "/present.txt";
  const std::string gone = root + "/gone.txt";
  std::ofstream(present) << "bait";
  DecoyTable table;
  ASSERT_TRUE(table.Add(present, "C:\\x"));
  EXPECT_FALSE(table.AddByName(present, "C:\\x")) << "something is at the name";
  EXPECT_FALSE(table.AddByName(root + "/absent/gone.txt", "C:\\x")) << "no such folder";
  EXPECT_FALSE(table.Add(gone, "C:\\x"));
  ASSERT_TRUE(table.AddByName(gone, "C:\\x"));
  ASSERT_EQ(table.Folders().size(), 1u);
  EXPECT_EQ(table.Decoys().size(), 2u);
  EXPECT_EQ(table.DecoysOnDisk(), 1u);
  EXPECT_EQ(table.FindEntry(0, "gone.txt"), 1u);
  EXPECT_FALSE(table.Decoys()[1].onDisk);
  EXPECT_FALSE(table.Find(0, 0)) << "no identity";
  std::ofstream(gone) << "another file at the name";
  EXPECT_FALSE(table.Change(1));
}

TEST(DecoyTable, AFileIsNamedAfterADecoyOnlyByItsNameADotAndASuffix) {
  TestSupport::TempFolder folder("decoyd-unit");
  const std::string root = folder.Path().string();
  DecoyTable table;
  for (const char* name : {"/report.docx", "/notes"}) {
    std::ofstream(root + name) << "bait";
    ASSERT_TRUE(table.Add(root + name, "C:\\x"));
  }
  const struct {
    const char* name;
    std::optional<size_t> decoy;
  } cases[] = {
      {"report.docx.enc", 0u},
      {"report.docx.locked.1", 0u},
      {"notes.enc", 1u},
      {"report.docx", std::nullopt},
      {"report.docx.", std::nullopt},
      {"report.docxenc", std::nullopt},
      {"report.enc", std::nullopt},
      {"notes", std::nullopt},
      {".report.docx.swp", std::nullopt},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(table.FindNamedAfter(0, entry.name), entry.decoy) << entry.name;
  }
  EXPECT_FALSE(table.FindNamedAfter(1, "report.docx.enc")) << "no such folder";
}

}  // namespace
}  // namespace Decoyd
