// Host-managed storage seen from the framework alone: the manager keeps any
// data that offer the StoredRecords interface, with no record store involved.
#include "korvane/database_manager.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

#include "korvane/stream.h"

namespace {

using Korvane::Utils::DatabaseManager;

// Data that are one text, written and read whole, with what the manager did
// to them.
class TextRecords : public Korvane::Utils::StoredRecords {
 public:
  explicit TextRecords(std::string storagePath, std::string content = {})
      : name(std::move(storagePath)), text(std::move(content)) {}

  const char* StoragePath() const override { return name.c_str(); }
  const char* UnreadDataSuffix() const override { return unreadSuffix; }
  // Clearing the suffix tells the next save that there is nothing left to preserve; the counter
  // shows how often the manager called.
  void ForgetUnreadData() override {
    unreadSuffix = nullptr;
    ++forgotten;
  }
  bool WriteStore(Korvane::OS::Stream& stream) override {
    // With failWrite set, the stream is not touched at all before the failure is reported.
    return !failWrite && stream.Write(text.data(), text.size(), nullptr);
  }
  bool ReadStore(Korvane::OS::Stream& stream, uint64_t streamSize) override {
    ++reads;
    offeredSize = streamSize;
    // The text must have its full size first, since Read writes straight into its memory.
    text.assign(streamSize, '\0');
    return stream.Read(text.data(), streamSize, nullptr);
  }

  std::string name;
  std::string text;
  const char* unreadSuffix = nullptr;
  bool failWrite = false;
  int forgotten = 0;
  int reads = 0;
  uint64_t offeredSize = 0;
};

// What is stored under `name`; "<none>" when nothing is.
std::string StoredText(DatabaseManager& manager, const std::string& name) {
  // The preset text survives when nothing is stored, because Load then succeeds without calling
  // ReadStore.
  TextRecords probe(name, "<none>");
  EXPECT_TRUE(manager.Load(probe));
  return probe.text;
}

class DatabaseManagerTest : public ::testing::Test {
 protected:
  // An in-memory database, so each test starts with nothing stored and leaves no file behind.
  void SetUp() override { ASSERT_TRUE(manager.Open(":memory:")); }

  DatabaseManager manager;
};

TEST_F(DatabaseManagerTest, DataAreSavedAndLoadedUnderTheirPath) {
  TextRecords nothingYet("registry");
  EXPECT_TRUE(manager.Load(nothingYet));
  EXPECT_EQ(nothingYet.reads, 0);  // nothing stored: the data are not asked to read

  TextRecords saved("registry", "first bytes");
  ASSERT_TRUE(manager.Save(saved));
  TextRecords other("other", "second");
  ASSERT_TRUE(manager.Save(other));

  TextRecords loaded("registry");
  ASSERT_TRUE(manager.Load(loaded));
  EXPECT_EQ(loaded.text, "first bytes");
  // The size offered to ReadStore is that of the stored text: "first bytes" has 11 characters.
  EXPECT_EQ(loaded.offeredSize, 11u);
  EXPECT_EQ(StoredText(manager, "other"), "second");
  EXPECT_EQ(manager.BusyCount(), 0);
}

TEST_F(DatabaseManagerTest, FailedWriteCommitsNothing) {
  TextRecords data("registry", "kept");
  ASSERT_TRUE(manager.Save(data));
  data.text = "lost";
  data.failWrite = true;
  EXPECT_FALSE(manager.Save(data));
  // The earlier content must still be there, so a failed save may not clear or replace it
  // beforehand.
  EXPECT_EQ(StoredText(manager, "registry"), "kept");
  EXPECT_EQ(manager.BusyCount(), 0);
}

TEST_F(DatabaseManagerTest, UnreadDataAreKeptOnceBeforeTheyAreOverwritten) {
  TextRecords older("registry", "written by a newer build");
  ASSERT_TRUE(manager.Save(older));

  TextRecords data("registry", "mine");
  // A suffix marks the stored bytes as not understood. Save must first copy them to the path plus
  // suffix, here "registry.newer-data", and only then write "mine" under the path itself.
  data.unreadSuffix = ".newer-data";
  ASSERT_TRUE(manager.Save(data));
  EXPECT_EQ(data.forgotten, 1);
  EXPECT_EQ(StoredText(manager, "registry.newer-data"), "written by a newer build");
  EXPECT_EQ(StoredText(manager, "registry"), "mine");

  // Once forgotten, a later save overwrites without another copy.
  data.text = "mine again";
  ASSERT_TRUE(manager.Save(data));
  EXPECT_EQ(data.forgotten, 1);
  EXPECT_EQ(StoredText(manager, "registry.newer-data.1"), "<none>");
  EXPECT_EQ(StoredText(manager, "registry"), "mine again");
}

TEST(DatabaseManagerClosed, UnreadDataThatCannotBeKeptRefuseTheSave) {
  DatabaseManager closed;
  TextRecords data("registry", "mine");
  data.unreadSuffix = ".older-data";
  // The manager was never opened, so the copy cannot be made. The data must keep their suffix and
  // not be told to forget, or a later save would overwrite the unread bytes without a copy.
  EXPECT_FALSE(closed.Save(data));
  EXPECT_EQ(data.forgotten, 0);
  EXPECT_STREQ(data.UnreadDataSuffix(), ".older-data");
  EXPECT_EQ(closed.BusyCount(), 0);
}

}  // namespace
