// Replacing the store file: a temporary file, flushed, renamed over the old
// one. Whatever step fails, the store file on disk is the old or the new
// one, never missing or damaged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/store/persistence_support.h"
#include "tests/support/log_capture.h"

namespace {

using namespace PersistenceTesting;
using Korvane::Log::kWarning;
using Korvane::Platform::FaultPoint;

// Both sets are written oldest first, because Records is a vector and compares in order. kNew is
// kOld plus Key(3), so a file holding part of an update equals neither of them.
const Records kOld = {{Key(1), {"c:\\old\\a.pdf"}}, {Key(2), {"c:\\old\\b.txt"}}};
const Records kNew = {{Key(1), {"c:\\old\\a.pdf"}},
                      {Key(2), {"c:\\old\\b.txt"}},
                      {Key(3), {"c:\\new\\c.docx", "c:\\new\\d.docx"}}};

class SaveTest : public ::testing::Test {
 protected:
  // The records a fresh store loads from the store file; `loaded` is false
  // when the file is missing or refused.
  Records Reload(bool& loaded) {
    // Existence is checked on its own because opening a path that has no file succeeds with an
    // empty store, which would look like a good load.
    loaded = std::filesystem::exists(sandbox.Native());
    RecordStore fresh;
    loaded = loaded && OpenStore(fresh, {.path = Sandbox::kStorePath});
    return loaded ? RecordsOf(fresh) : Records{};
  }

  Sandbox sandbox;
  TestSupport::LogCapture log;
};

TEST_F(SaveTest, SaveReplacesTheFileAndLeavesNoTemporaryFile) {
  RecordStore store;
  ASSERT_TRUE(OpenStore(store, {.path = Sandbox::kStorePath}));
  Fill(store, kOld);
  ASSERT_TRUE(store.Save());
  ASSERT_TRUE(store.Set(Key(3), ListOf({"c:\\new\\c.docx", "c:\\new\\d.docx"}), true));
  ASSERT_TRUE(store.Save());
  bool loaded = false;
  EXPECT_EQ(Reload(loaded), kNew);
  EXPECT_TRUE(loaded);
  EXPECT_FALSE(std::filesystem::exists(sandbox.Native("decoy.db.temp")));
}

TEST_F(SaveTest, AFailureAtAnyFileStepLeavesTheOldOrTheNewStore) {
  const FaultPoint points[] = {FaultPoint::kCreate, FaultPoint::kWrite, FaultPoint::kFlush,
                               FaultPoint::kRename, FaultPoint::kDelete};
  for (const FaultPoint point : points) {
    // The nth call at this point fails, for every n a save reaches.
    for (uint32_t n = 1;; ++n) {
      SCOPED_TRACE(::testing::Message() << "point " << static_cast<int>(point) << " call " << n);
      // Open loads whatever file is there. Without this removal, the next round would start with
      // the Key(3) that an earlier round saved, and the first save below would no longer write
      // kOld.
      std::filesystem::remove(sandbox.Native());
      RecordStore store;
      ASSERT_TRUE(OpenStore(store, {.path = Sandbox::kStorePath}));
      Fill(store, kOld);
      ASSERT_TRUE(store.Save());
      ASSERT_TRUE(store.Set(Key(3), ListOf({"c:\\new\\c.docx", "c:\\new\\d.docx"}), true));
      // Armed only after the first save, so that the old file is complete on disk and the fault
      // can strike nothing but the replacement.
      Korvane::Platform::ArmFault(point, n);
      log.Clear();
      const bool saved = store.Save();
      const bool faultReached = Korvane::Platform::FaultCalls(point) >= n;
      Korvane::Platform::DisarmFaults();
      // Release and not Close: Close saves, and with the faults now disarmed it would write the
      // new records over the result under test.
      store.Release();

      bool loaded = false;
      const Records onDisk = Reload(loaded);
      EXPECT_TRUE(loaded);
      if (saved) {
        EXPECT_EQ(onDisk, kNew);
      } else {
        EXPECT_TRUE(onDisk == kOld || onDisk == kNew);
        EXPECT_FALSE(log.Levels().empty());
        EXPECT_EQ(log.Levels().back(), kWarning);
      }
      // Ends the inner loop. If a save makes two calls at this point, n = 1 and n = 2 must fail,
      // while n = 3 is not reached, so that save must succeed and the next point follows.
      if (!faultReached) {
        EXPECT_TRUE(saved);
        break;
      }
      EXPECT_FALSE(saved);
    }
  }
}

TEST_F(SaveTest, FailedRenameKeepsTheOldFileIntact) {
  RecordStore store;
  ASSERT_TRUE(OpenStore(store, {.path = Sandbox::kStorePath}));
  Fill(store, kOld);
  ASSERT_TRUE(store.Save());
  // Comparing bytes is stricter than reloading: a file rewritten with the same records in another
  // layout would fail here too.
  const Bytes before = ReadBytes(sandbox.Native());
  ASSERT_TRUE(store.Set(Key(3), ListOf({"c:\\new\\c.docx"}), true));
  // Nothing in this test disarms the fault; the destructor of the sandbox does.
  Korvane::Platform::ArmFault(FaultPoint::kRename, 1);
  EXPECT_FALSE(store.Save());
  EXPECT_EQ(ReadBytes(sandbox.Native()), before);
}

TEST_F(SaveTest, FailingWriteStoreRemovesTheTemporaryFileAndKeepsTheStoreFile) {
  // Declared before the store and so destroyed after it, since the store still calls the extension
  // in later saves.
  TestExtension extension;
  const uint32_t flags = kRegistryFlags | Flags::RequireExtension;
  RecordStore store;
  ASSERT_TRUE(
      OpenStore(store, {.path = Sandbox::kStorePath, .flags = flags, .extension = &extension}));
  Fill(store, kOld);
  ASSERT_TRUE(store.Save());
  const Bytes before = ReadBytes(sandbox.Native());
  ASSERT_TRUE(store.Set(Key(3), ListOf({"c:\\new\\c.docx"}), true));
  // Switched off only after one good save, so there is an old file to keep. Encode then returns
  // false before it pushes any output.
  extension.encodeWorks = false;
  log.Clear();
  EXPECT_FALSE(store.Save());
  EXPECT_EQ(ReadBytes(sandbox.Native()), before);
  EXPECT_FALSE(std::filesystem::exists(sandbox.Native("decoy.db.temp")));
  const auto records = log.Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().args.size(), 1u);
  EXPECT_EQ(records.back().args[0].text.substr(records.back().args[0].text.size() - 5), ".temp");
}

TEST_F(SaveTest, TemporaryFileThatCannotBeCreatedFailsTheSave) {
  RecordStore store;
  // Open succeeds although the folder does not exist, as a missing file only means an empty store.
  // The problem first shows when Save creates its temporary file.
  ASSERT_TRUE(OpenStore(store, {.path = "${P}\\no such folder\\decoy.db"}));
  ASSERT_TRUE(store.Set(Key(1), ListOf({"x"}), true));
  log.Clear();
  EXPECT_FALSE(store.Save());
  ASSERT_FALSE(log.Records().empty());
  EXPECT_EQ(log.Records().back().level, kWarning);
  EXPECT_EQ(log.Records().back().args.back().text, "${P}\\no such folder\\decoy.db.temp");
}

TEST_F(SaveTest, CloseSavesUnlessToldNotTo) {
  for (const bool noSave : {false, true}) {
    SCOPED_TRACE(noSave);
    // The first round saves a file; left in place, it would make the second round, where none may
    // appear, fail.
    std::filesystem::remove(sandbox.Native());
    RecordStore store;
    ASSERT_TRUE(OpenStore(store, {.path = Sandbox::kStorePath,
                                  .flags = kRegistryFlags | (noSave ? Flags::NoSaveOnClose : 0)}));
    Fill(store, kOld);
    store.Close();
    EXPECT_EQ(std::filesystem::exists(sandbox.Native()), !noSave);
  }
}

}  // namespace

namespace {

TEST_F(SaveTest, ASaveWhoseFileALoadWouldRefuseKeepsTheOldFile) {
  RecordStore store;
  ASSERT_TRUE(OpenStore(store, {.path = Sandbox::kStorePath}));
  Fill(store, kOld);
  ASSERT_TRUE(store.Save());
  const Bytes old = ReadBytes(sandbox.Native());
  // A thousand lists of 256 equal strings: about 33 MB in memory, which
  // zlib packs into a file far too small to be allowed that much.
  StringList repeats;
  const std::string text(100, 'a');
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(repeats.Add(Korvane::Utils::String(text.c_str())));
  for (uint64_t i = 0; i < 1000; ++i) ASSERT_TRUE(store.Set(Key(100 + i), repeats, true));
  log.Clear();
  EXPECT_FALSE(store.Save());
  EXPECT_TRUE(log.HasLevel(kWarning));
  EXPECT_EQ(ReadBytes(sandbox.Native()), old);
  EXPECT_FALSE(std::filesystem::exists(sandbox.Native("decoy.db.temp")));
  // The records are kept in memory; fewer of them save again.
  EXPECT_EQ(store.Count(), 1000u);
  ASSERT_TRUE(store.Clear());
  Fill(store, kNew);
  EXPECT_TRUE(store.Save());
  bool loaded = false;
  EXPECT_EQ(Reload(loaded), kNew);
}

}  // namespace
