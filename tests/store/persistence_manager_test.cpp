// Stores kept in host-managed storage: the SQLite-backed DatabaseManager,
// its admission of one store operation at a time, and its commit.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "korvane/database_manager.h"
#include "tests/store/persistence_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_heap.h"

namespace {

using namespace PersistenceTesting;
using Korvane::Log::kError;
using Korvane::Utils::DatabaseManager;
using Levels = std::vector<uint32_t>;

// The records differ in string count, one against two, so a round trip that loses a record or a
// single string no longer compares equal.
const Records kRecords = {{Key(1), {"c:\\a\\one.pdf"}}, {Key(2), {"c:\\b\\two.txt", "x"}}};

// The stored bytes of `name`, read with SQLite directly; "<none>" when no
// row exists.
std::string StoredBytes(const std::string& database, const std::string& name) {
  // Read-only without the create flag: a missing database fails the expectation, and looking at a
  // row can't change it.
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT data FROM store_data WHERE name = ?1", -1, &statement,
                               nullptr),
            SQLITE_OK);
  sqlite3_bind_text(statement, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  std::string bytes = "<none>";
  if (sqlite3_step(statement) == SQLITE_ROW) {
    // The blob belongs to the statement and goes away with it, so it is copied before the
    // finalize. The explicit length keeps zero bytes inside the data. Result columns count from 0,
    // bound parameters from 1.
    bytes.assign(static_cast<const char*>(sqlite3_column_blob(statement, 0)),
                 static_cast<size_t>(sqlite3_column_bytes(statement, 0)));
  }
  // The statement goes first, because sqlite3_close refuses to close a connection that still has
  // one.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return bytes;
}

// Plants a row without going through a store, so a test can present data that Save would not
// write. The table store_data must already exist. A failed ASSERT leaves only this helper, not the
// calling test.
void StoreRawBytes(const std::string& database, const std::string& name, const Bytes& bytes) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(database.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO store_data(name, data) VALUES(?1, ?2)",
                               -1, &statement, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(statement, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_blob(statement, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  // An INSERT yields no rows, so success is SQLITE_DONE; a locked database would show up here as
  // another code.
  EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE);
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(manager.Open(database.c_str())); }

  StoreOptions Options(const char* name, uint32_t extraFlags = 0) {
    return {.path = name, .flags = kRegistryFlags | extraFlags, .manager = &manager};
  }

  // Order matters: the database path is built from the sandbox, and destruction in reverse order
  // ends the manager before the sandbox.
  Sandbox sandbox;
  std::string database = sandbox.Base() + "/host.sqlite";
  DatabaseManager manager;
  TestSupport::LogCapture log;
};

TEST_F(ManagerTest, SaveAndLoadThroughTheDatabase) {
  {
    RecordStore store;
    ASSERT_TRUE(OpenStore(store, Options("${P}\\store\\first.db")));
    Fill(store, kRecords);
    ASSERT_TRUE(store.Save());
    EXPECT_EQ(manager.BusyCount(), 0);
    store.Close();
  }
  // The row holds exactly the store file format, and no file was made.
  RecordStore reference;
  // The reference store has no manager; Peer writes it to memory, giving the bytes the row is
  // compared with.
  ASSERT_TRUE(OpenStore(reference, {}));
  Fill(reference, kRecords);
  MemoryStream expected;
  ASSERT_TRUE(Peer::WriteStore(reference, expected));
  EXPECT_EQ(StoredBytes(database, "${P}\\store\\first.db"),
            std::string(expected.bytes.begin(), expected.bytes.end()));
  EXPECT_FALSE(std::filesystem::exists(sandbox.Native("first.db")));

  DatabaseManager reopened;  // another connection to the same database
  ASSERT_TRUE(reopened.Open(database.c_str()));
  RecordStore loaded;
  // Load is not called: without NoLoadOnOpen the open itself reads the row.
  ASSERT_TRUE(OpenStore(loaded, {.path = "${P}\\store\\first.db", .manager = &reopened}));
  EXPECT_EQ(RecordsOf(loaded), kRecords);
  EXPECT_EQ(reopened.BusyCount(), 0);
}

TEST_F(ManagerTest, EachNameIsItsOwnRow) {
  RecordStore first;
  RecordStore second;
  ASSERT_TRUE(OpenStore(first, Options("one")));
  ASSERT_TRUE(OpenStore(second, Options("two")));
  Fill(first, {kRecords[0]});
  Fill(second, {kRecords[1]});
  ASSERT_TRUE(first.Save());
  ASSERT_TRUE(second.Save());
  // Both stores are let go and opened again under their names, so a mix-up between the rows would
  // show as swapped or equal records.
  first.Release();
  second.Release();
  ASSERT_TRUE(OpenStore(first, Options("one")));
  ASSERT_TRUE(OpenStore(second, Options("two")));
  EXPECT_EQ(RecordsOf(first), (Records{kRecords[0]}));
  EXPECT_EQ(RecordsOf(second), (Records{kRecords[1]}));
}

TEST_F(ManagerTest, NameWithNothingStoredLoadsAsAnEmptyStore) {
  RecordStore store;
  // Cleared so that the check for an empty log covers this open alone.
  log.Clear();
  ASSERT_TRUE(OpenStore(store, Options("never saved")));
  EXPECT_EQ(store.Count(), 0u);
  EXPECT_TRUE(log.Levels().empty());
  EXPECT_EQ(manager.BusyCount(), 0);
  EXPECT_EQ(StoredBytes(database, "never saved"), "<none>");
}

TEST_F(ManagerTest, ManagerWithoutDatabaseRaisesWhileNamingAndTheStoreFails) {
  DatabaseManager closed;
  RecordStore store;
  // NoLoadOnOpen keeps the open away from the manager. A load through it fails, as the end of this
  // test shows, and the open would then fail before Save could be tried.
  ASSERT_TRUE(OpenStore(
      store, {.path = "name", .flags = kRegistryFlags | Flags::NoLoadOnOpen, .manager = &closed}));
  ASSERT_TRUE(store.Set(Key(1), ListOf({"x"}), true));
  log.Clear();
  EXPECT_FALSE(store.Save());
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, kError);
  EXPECT_EQ(records[0].args.at(0).text, "no database is open");
  EXPECT_EQ(closed.BusyCount(), 0);

  log.Clear();
  EXPECT_FALSE(store.Load());  // SetReaderFile raises the same way
  EXPECT_EQ(log.Levels(), (Levels{kError, kError}));
  EXPECT_EQ(closed.BusyCount(), 0);
}

// Saves another store through the same manager from inside a save, where
// the manager is already admitted to the outer one.
class NestedSaver : public TestExtension {
 public:
  // Called during the outer save. The count is sampled on both sides of the nested save, so a
  // refusal that changed it would be noticed. Zero length and true let the outer save carry on.
  bool GetExtraData(uint8_t*, uint32_t, uint32_t& length) override {
    busyInside = manager->BusyCount();
    nestedResult = other->Save();
    busyAfterRefusal = manager->BusyCount();
    length = 0;
    return true;
  }
  DatabaseManager* manager = nullptr;
  RecordStore* other = nullptr;
  // The starting values are ones the test does not expect, so it also fails if GetExtraData is
  // never called.
  int32_t busyInside = -1;
  int32_t busyAfterRefusal = -1;
  bool nestedResult = true;
};

TEST_F(ManagerTest, SecondOperationWhileOneIsAdmittedIsRefusedWithoutCounting) {
  RecordStore other;
  ASSERT_TRUE(OpenStore(other, Options("other")));
  NestedSaver nested;
  nested.manager = &manager;
  nested.other = &other;
  RecordStore outer;
  ASSERT_TRUE(OpenStore(outer, {.path = "outer", .extension = &nested, .manager = &manager}));
  Fill(outer, kRecords);
  log.Clear();
  EXPECT_TRUE(outer.Save());
  EXPECT_EQ(nested.busyInside, 1);
  EXPECT_FALSE(nested.nestedResult);
  EXPECT_EQ(nested.busyAfterRefusal, 1);
  // The single error comes from the refused inner save; the outer one succeeds.
  EXPECT_EQ(log.Levels(), (Levels{kError}));
  EXPECT_EQ(manager.BusyCount(), 0);
  EXPECT_EQ(StoredBytes(database, "other"), "<none>");
}

TEST_F(ManagerTest, FailedWriteStoreCommitsNothing) {
  TestExtension extension;
  RecordStore store;
  ASSERT_TRUE(OpenStore(store, {.path = "kept", .extension = &extension, .manager = &manager}));
  // This first save provides the row that the failed one must leave untouched.
  Fill(store, {kRecords[0]});
  ASSERT_TRUE(store.Save());
  const std::string before = StoredBytes(database, "kept");
  ASSERT_NE(before, "<none>");
  ASSERT_TRUE(store.Set(Key(9), ListOf({"not to be kept"}), true));
  extension.extra.assign(10, 1);
  extension.reportedLength = 9000;  // WriteStore refuses it half-way
  EXPECT_FALSE(store.Save());
  EXPECT_EQ(manager.BusyCount(), 0);
  EXPECT_EQ(StoredBytes(database, "kept"), before);
  // Nothing of the failed save is committed by the next one either.
  extension.reportedLength = 0;
  extension.extra.clear();
  // Key(9) stayed in the store's memory through the failed save, so this save writes both records.
  ASSERT_TRUE(store.Save());
  store.Release();
  ASSERT_TRUE(OpenStore(store, {.path = "kept", .extension = &extension, .manager = &manager}));
  EXPECT_EQ(RecordsOf(store), (Records{kRecords[0], {Key(9), {"not to be kept"}}}));
}

// Raises from both directions with different texts, so the log tells a failed save from a failed
// load.
class ThrowingExtension : public TestExtension {
 public:
  bool GetExtraData(uint8_t*, uint32_t, uint32_t&) override {
    throw std::runtime_error("extension failed");
  }
  bool SetExtraData(const uint8_t*, uint32_t, uint32_t) override {
    throw std::runtime_error("extension failed on load");
  }
};

TEST_F(ManagerTest, ExceptionLeavingTheOperationReleasesTheManagerAndTheStore) {
  ThrowingExtension extension;
  RecordStore store;
  // This open succeeds despite the extension: nothing is stored under the name yet, so there is no
  // extra data to hand to SetExtraData.
  ASSERT_TRUE(OpenStore(store, {.path = "raising", .extension = &extension, .manager = &manager}));
  Fill(store, kRecords);
  log.Clear();
  EXPECT_FALSE(store.Save());
  EXPECT_EQ(manager.BusyCount(), 0);
  ASSERT_EQ(log.Records().size(), 1u);
  EXPECT_EQ(log.Records()[0].level, kError);
  EXPECT_EQ(log.Records()[0].args.at(0).text, "extension failed");
  // Neither the store nor the manager stays busy.
  EXPECT_TRUE(store.Set(Key(5), ListOf({"still usable"}), true));
  TestExtension withExtra;
  // One byte of extra data goes into the row, giving the later open something to pass to the
  // raising SetExtraData.
  withExtra.extra = {1};
  RecordStore plain;
  ASSERT_TRUE(OpenStore(plain, {.path = "raising", .extension = &withExtra, .manager = &manager}));
  Fill(plain, kRecords);
  EXPECT_TRUE(plain.Save());
  plain.Release();
  // Loading through an extension that raises fails the open.
  store.Release();
  log.Clear();
  EXPECT_FALSE(OpenStore(store, {.path = "raising", .extension = &extension, .manager = &manager}));
  EXPECT_EQ(manager.BusyCount(), 0);
  ASSERT_FALSE(log.Records().empty());
  EXPECT_EQ(log.Records()[0].args.at(0).text, "extension failed on load");
}

TEST_F(ManagerTest, DamagedStoredDataFailsTheOpenUnlessItMayClear) {
  StoreRawBytes(database, "damaged", Bytes(60, 0xAB));
  RecordStore store;
  EXPECT_FALSE(OpenStore(store, Options("damaged")));
  EXPECT_EQ(manager.BusyCount(), 0);
  // The same row is opened again and only the flag differs, so the flag alone turns the failure
  // into an empty store.
  ASSERT_TRUE(OpenStore(store, Options("damaged", Flags::ClearOnLoadFailure)));
  EXPECT_EQ(store.Count(), 0u);
  EXPECT_EQ(manager.BusyCount(), 0);
}

// The repeat count is 26214400 - 10 = 26214390, divided by 4 and truncated to 6553597 for each
// record. The limit is computed from the size of the stored bytes, so memory use must not follow
// the counts they claim.
TEST_F(ManagerTest, StoredDataThatWouldAmplifyAreRefusedWithinTheLoadBound) {
  // Four records of 6.5 million empty strings each, about 100 KB in all.
  const Bytes data =
      FileOfSections(4, [](uint32_t) { return ListOfRepeats((0x1900000 - 10) / 4, 0); });
  StoreRawBytes(database, "amplifying", data);
  RecordStore store;
  // Declared after the data is built and stored, so that work comes before the measuring starts.
  TestSupport::Heap::PeakMeter meter;
  EXPECT_FALSE(OpenStore(store, Options("amplifying")));
  EXPECT_LE(meter.Peak(), LoadBound(data.size()));
  EXPECT_EQ(manager.BusyCount(), 0);
}

TEST_F(ManagerTest, StoredDataTheStoreLeavesUnreadAreKeptBeforeTheFirstSave) {
  // A newer module's registry: data version 4, read by a store of version 3.
  MemoryStream newer;
  {
    RecordStore writer;
    ASSERT_TRUE(OpenStore(writer, {.dataVersion = 4}));
    Fill(writer, kRecords);
    ASSERT_TRUE(Peer::WriteStore(writer, newer));
  }
  const std::string stored(newer.bytes.begin(), newer.bytes.end());
  // Each round plants the same newer row. The first keeps it as registry.newer-data; in the second
  // that name is taken, so the copy goes to registry.newer-data.1.
  for (const std::string& kept :
       {std::string("registry.newer-data"), std::string("registry.newer-data.1")}) {
    // Replaces the row that the previous round's Close wrote.
    StoreRawBytes(database, "registry", newer.bytes);
    RecordStore store;
    ASSERT_TRUE(OpenStore(store, Options("registry")));
    EXPECT_EQ(store.Count(), 0u);
    ASSERT_TRUE(store.Set(Key(9), ListOf({"mine"}), true));
    // Save is not called: closing the changed store writes it, which is why the registry row
    // differs below.
    store.Close();
    EXPECT_EQ(StoredBytes(database, kept), stored) << kept;
    EXPECT_NE(StoredBytes(database, "registry"), stored);
    EXPECT_EQ(manager.BusyCount(), 0);
  }
  // Checked again after both rounds: the second copy must not have overwritten the first.
  EXPECT_EQ(StoredBytes(database, "registry.newer-data"), stored);
}

}  // namespace
