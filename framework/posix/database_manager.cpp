/*
 * Keeps named blobs of store data in a one-table SQLite database and presents them as a byte
 * stream. A save starts with SetWritterFile, gathers bytes in memory through Write and reaches the
 * database only in Commit. A load starts with SetReaderFile, which opens a blob handle that Read
 * then draws from. Both share one mode, name and position, so starting one operation abandons the
 * other. The two starters report failure by throwing, while the stream calls, Commit and
 * KeepStoredCopy answer false.
 */
#include "korvane/database_manager.h"

#include <sqlite3.h>

#include <cstring>
#include <stdexcept>

#include "korvane/log.h"

namespace Korvane::Utils {

namespace {

// The primary key is what the rest relies on: the upsert detects its conflict through it, and
// KeepStoredCopy learns from it that a copy's name is taken.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS store_data(name TEXT PRIMARY KEY NOT NULL, data BLOB NOT NULL)";
constexpr const char* kUpsert =
    "INSERT INTO store_data(name, data) VALUES(?1, ?2) "
    "ON CONFLICT(name) DO UPDATE SET data = excluded.data";
constexpr const char* kFindRow = "SELECT rowid FROM store_data WHERE name = ?1";
constexpr const char* kCopyRow =
    "INSERT INTO store_data(name, data) SELECT ?2, data FROM store_data WHERE name = ?1";
// How many numbered names KeepStoredCopy tries.
constexpr int kCopyNames = 100;
// How long a statement waits for another connection's lock.
constexpr int kBusyTimeoutMs = 2000;

// Owns one prepared statement.
class Statement {
 public:
  // A failed preparation shows only as a null Get(), so callers check that before binding; the
  // reason stays in the connection's error message.
  Statement(sqlite3* database, const char* sql) {
    if (sqlite3_prepare_v2(database, sql, -1, &statement, nullptr) != SQLITE_OK) {
      statement = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(statement); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* Get() const { return statement; }

 private:
  sqlite3_stmt* statement = nullptr;
};

}  // namespace

DatabaseManager::~DatabaseManager() {
  Close();
}

bool DatabaseManager::Open(const char* nativePath) {
  Close();
  if (nativePath == nullptr) {
    KLOG_WARNING("database open without a path");
    return false;
  }
  sqlite3* connection = nullptr;
  const int opened =
      sqlite3_open_v2(nativePath, &connection, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (opened != SQLITE_OK) {
    KLOG_WARNING("database cannot be opened", nativePath, opened);
    // SQLite usually hands out a connection even when opening fails, and it must still be closed;
    // closing null does nothing.
    sqlite3_close(connection);
    return false;
  }
  // Set before the schema runs, so that creating the table also waits for another connection's
  // lock instead of failing at once.
  sqlite3_busy_timeout(connection, kBusyTimeoutMs);
  const int created = sqlite3_exec(connection, kSchema, nullptr, nullptr, nullptr);
  if (created != SQLITE_OK) {
    KLOG_WARNING("database table cannot be created", nativePath, created);
    sqlite3_close(connection);
    return false;
  }
  database = connection;
  return true;
}

void DatabaseManager::Close() {
  // The blob handle goes first: sqlite3_close refuses with SQLITE_BUSY while one is open, and the
  // connection would leak once the pointer is cleared.
  CloseReader();
  mode = Mode::kNone;
  name.clear();
  pending.Reset();
  position = 0;
  if (database != nullptr) sqlite3_close(database);
  database = nullptr;
}

void DatabaseManager::CloseReader() {
  if (reader != nullptr) sqlite3_blob_close(reader);
  reader = nullptr;
  readerSize = 0;
}

void DatabaseManager::EndOperation() {
  CloseReader();
  mode = Mode::kNone;
  position = 0;
  // A fresh buffer frees the bytes of the operation; an idle manager holds
  // no copy of any store.
  pending.CreateFromExistingBuffer(nullptr, 0, true, true, Collections::Buffer::kLargestSize, 100,
                                   false, Collections::GrowType::kPercent);
  // Lowered last, when the operation's state is already cleared. Each call takes one off, so it
  // must pair with exactly one earlier increment.
  busyCount.fetch_sub(1);
}

void DatabaseManager::RequireName(const String& fileName) const {
  if (database == nullptr) throw std::runtime_error("no database is open");
  if (fileName.IsNull() || fileName.Len() == 0)
    throw std::invalid_argument("stored data need a name");
}

void DatabaseManager::SetWritterFile(const String& fileName) {
  // Checked before anything changes, so a refused name leaves the current operation as it was.
  RequireName(fileName);
  CloseReader();
  name.assign(fileName.GetText(), fileName.Len());
  pending.Reset();
  position = 0;
  mode = Mode::kWriting;
}

void DatabaseManager::SetReaderFile(const String& fileName) {
  RequireName(fileName);
  CloseReader();
  // Stays kNone until the lookup succeeds, so after a throw Read and SetPosition refuse instead of
  // working on a half-opened row.
  mode = Mode::kNone;
  name.assign(fileName.GetText(), fileName.Len());
  position = 0;
  Statement find(database, kFindRow);
  if (find.Get() == nullptr ||
      sqlite3_bind_text(find.Get(), 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC) !=
          SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(database));
  }
  const int step = sqlite3_step(find.Get());
  // A name with no row is not an error here: the mode becomes kReading without a blob handle, so
  // Read fails and the only position accepted is 0.
  if (step == SQLITE_DONE) {
    mode = Mode::kReading;
    return;
  }
  if (step != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(database));
  const sqlite3_int64 row = sqlite3_column_int64(find.Get(), 0);
  if (sqlite3_blob_open(database, "main", "store_data", "data", row, 0, &reader) != SQLITE_OK) {
    reader = nullptr;
    throw std::runtime_error(sqlite3_errmsg(database));
  }
  readerSize = static_cast<uint64_t>(sqlite3_blob_bytes(reader));
  mode = Mode::kReading;
}

bool DatabaseManager::Commit() {
  if (mode != Mode::kWriting || database == nullptr) {
    KLOG_WARNING("database commit without data being written");
    return false;
  }
  Statement upsert(database, kUpsert);
  const uint32_t length = pending.GetLength();
  int bound = upsert.Get() == nullptr
                  ? SQLITE_ERROR
                  : sqlite3_bind_text(upsert.Get(), 1, name.data(), static_cast<int>(name.size()),
                                      SQLITE_STATIC);
  if (bound == SQLITE_OK) {
    // A zero-length blob bound from a pointer would be stored as NULL.
    bound = length == 0 ? sqlite3_bind_zeroblob(upsert.Get(), 2, 0)
                        : sqlite3_bind_blob64(upsert.Get(), 2, pending.GetUnsafePointer(0, 0),
                                              length, SQLITE_STATIC);
  }
  // One statement in autocommit mode: a single transaction, all or nothing.
  const int stepped = bound == SQLITE_OK ? sqlite3_step(upsert.Get()) : bound;
  // Success or failure, the operation ends here and the gathered bytes are dropped; retrying means
  // SetWritterFile and writing everything again. The reset must follow the step, because
  // SQLITE_STATIC lets SQLite read straight from the buffer.
  mode = Mode::kNone;
  pending.Reset();
  position = 0;
  if (stepped != SQLITE_DONE) {
    KLOG_WARNING("database commit failed", stepped, sqlite3_errmsg(database));
    return false;
  }
  return true;
}

// Copies the row inside the database without loading it. With suffix ".old" the names tried are
// "x.old", then "x.old.1" up to "x.old.99"; an existing copy is never overwritten, and false is
// answered when all are taken.
bool DatabaseManager::KeepStoredCopy(const char* fileName, const char* suffix) {
  if (database == nullptr || fileName == nullptr || suffix == nullptr) return false;
  for (int attempt = 0; attempt < kCopyNames; ++attempt) {
    // Appended piece by piece: GCC 12 reports a false overlap (-Wrestrict) in
    // the inlined concatenation of temporaries at -O3.
    std::string copy(fileName);
    copy.append(suffix);
    if (attempt > 0) copy.append(".").append(std::to_string(attempt));
    Statement insert(database, kCopyRow);
    if (insert.Get() == nullptr ||
        sqlite3_bind_text(insert.Get(), 1, fileName, -1, SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_bind_text(insert.Get(), 2, copy.data(), static_cast<int>(copy.size()),
                          SQLITE_STATIC) != SQLITE_OK) {
      break;
    }
    const int stepped = sqlite3_step(insert.Get());
    // The name is taken: try the next one.
    if (stepped == SQLITE_CONSTRAINT) continue;
    if (stepped != SQLITE_DONE) break;
    // No change means that no row had the source name: nothing needed keeping, which still counts
    // as success.
    if (sqlite3_changes(database) > 0) {
      KLOG_WARNING("host storage: the data the store left unread are kept", fileName, copy.c_str());
    }
    return true;
  }
  KLOG_WARNING("host storage: the data the store left unread cannot be copied", fileName,
               sqlite3_errmsg(database));
  return false;
}

bool DatabaseManager::Read(void* destination, uint64_t count, uint64_t* outCount) {
  if (outCount != nullptr) *outCount = 0;
  if (mode != Mode::kReading || reader == nullptr) return false;
  const uint64_t available = position < readerSize ? readerSize - position : 0;
  const uint64_t taken = count < available ? count : available;
  // A request past the end takes what is left: with 10 bytes stored, position 8 and count 5, it
  // reads 2, moves to 10, reports 2 and answers false. When SQLite itself fails, the position does
  // not move.
  if (taken > 0 && sqlite3_blob_read(reader, destination, static_cast<int>(taken),
                                     static_cast<int>(position)) != SQLITE_OK) {
    KLOG_WARNING("database read failed", sqlite3_errmsg(database));
    return false;
  }
  position += taken;
  if (outCount != nullptr) *outCount = taken;
  return taken == count;
}

bool DatabaseManager::Write(const void* source, uint64_t count, uint64_t* outCount) {
  if (outCount != nullptr) *outCount = 0;
  if (mode != Mode::kWriting) return false;
  const uint64_t length = pending.GetLength();
  if (position + count > Collections::Buffer::kLargestSize) {
    KLOG_WARNING("database write beyond the largest data", count);
    return false;
  }
  // Overwrite what lies before the end, then append the rest.
  const uint64_t overlap = position + count <= length ? count : length - position;
  // With 10 bytes pending, position 8 and count 5, the overlap is 2 and the remaining 3 are
  // appended, giving 13. The subtraction cannot wrap, since SetPosition never goes past the end.
  if (overlap > 0) {
    std::memcpy(
        pending.GetUnsafePointer(static_cast<uint32_t>(position), static_cast<uint32_t>(overlap)),
        source, overlap);
  }
  const uint64_t rest = count - overlap;
  if (rest > 0 &&
      pending.PushBuffer(static_cast<const uint8_t*>(source) + overlap,
                         static_cast<uint32_t>(rest)) == Collections::Buffer::kNoOffset) {
    KLOG_WARNING("database write: no memory for the data", rest);
    position += overlap;
    // The overlapping part is already written, so position and count report it although the call
    // fails.
    if (outCount != nullptr) *outCount = overlap;
    return false;
  }
  position += count;
  if (outCount != nullptr) *outCount = count;
  return true;
}

uint64_t DatabaseManager::GetPosition() {
  return position;
}

bool DatabaseManager::SetPosition(uint64_t offset) {
  const uint64_t end = mode == Mode::kWriting   ? pending.GetLength()
                       : mode == Mode::kReading ? readerSize
                                                : 0;
  // The end itself is allowed, for appending, but nothing beyond it, so a write can never leave a
  // gap.
  if (mode == Mode::kNone || offset > end) return false;
  position = offset;
  return true;
}

}  // namespace Korvane::Utils
