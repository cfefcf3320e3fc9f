/*
 * Stores named blobs as rows of one SQLite table, with one read or write operation at a time. A
 * caller claims the manager with IsSingleThreaded, picks a name with SetWritterFile or
 * SetReaderFile, moves data with Write or Read, and gives the claim back with EndOperation. Writes
 * collect in memory and reach the database in Commit, while reads go through an incremental blob
 * handle. Both directions share the mode, the name and the position, none of which is locked here,
 * so the claim is what keeps threads apart.
 */
#include "korvane/database_manager.h"

#include <sqlite3.h>

#include <cstring>
#include <stdexcept>

namespace Korvane::Utils {

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS store_data(name TEXT PRIMARY KEY NOT NULL, data BLOB NOT NULL)";
// Replaces the data in the existing row when the name is already stored.
constexpr const char* kUpsert =
    "INSERT INTO store_data(name, data) VALUES(?1, ?2) "
    "ON CONFLICT(name) DO UPDATE SET data = excluded.data";
// Opening a blob handle takes a rowid, not a name.
constexpr const char* kFindRow = "SELECT rowid FROM store_data WHERE name = ?1";
// A plain INSERT, so a taken target name fails as a constraint violation instead of overwriting;
// an absent source selects no row and inserts nothing.
constexpr const char* kCopyRow =
    "INSERT INTO store_data(name, data) SELECT ?2, data FROM store_data WHERE name = ?1";
// How many numbered names KeepStoredCopy tries.
constexpr int kCopyNames = 100;
// How long a statement waits for another connection's lock.
constexpr int kBusyTimeoutMs = 2000;

// Owns one prepared statement.
class Statement {
 public:
  // A failed prepare shows as a null Get(), which callers check before binding; finalizing null
  // does nothing.
  Statement(sqlite3* database, const char* sql) {
    if (sqlite3_prepare_v2(database, sql, -1, &statement_, nullptr) != SQLITE_OK) {
      statement_ = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* Get() const { return statement_; }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

}  // namespace

DatabaseManager::~DatabaseManager() {
  Close();
}

// Closes the current database first, so after a failure none is open. The connection becomes
// database_ once the table exists.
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
    // SQLite usually hands out a connection even when opening fails, and it must be closed as
    // well.
    sqlite3_close(connection);
    return false;
  }
  sqlite3_busy_timeout(connection, kBusyTimeoutMs);
  const int created = sqlite3_exec(connection, kSchema, nullptr, nullptr, nullptr);
  if (created != SQLITE_OK) {
    KLOG_WARNING("database table cannot be created", nativePath, created);
    sqlite3_close(connection);
    return false;
  }
  database_ = connection;
  return true;
}

void DatabaseManager::Close() {
  // The blob handle must go first: sqlite3_close refuses a connection that still has one open.
  CloseReader();
  mode_ = Mode::kNone;
  name_.clear();
  pending_.Reset();
  position_ = 0;
  if (database_ != nullptr) sqlite3_close(database_);
  database_ = nullptr;
}

void DatabaseManager::CloseReader() {
  if (reader != nullptr) sqlite3_blob_close(reader);
  reader = nullptr;
  readerSize_ = 0;
}

// Drops whatever was not committed. Must be paired with a successful IsSingleThreaded, as it
// lowers the count without checking it.
void DatabaseManager::EndOperation() {
  CloseReader();
  mode_ = Mode::kNone;
  position_ = 0;
  // A fresh buffer frees the bytes of the operation; an idle manager holds
  // no copy of any store.
  pending_.CreateFromExistingBuffer(nullptr, 0, true, true, Collections::Buffer::kLargestSize, 100,
                                    false, Collections::GrowType::kPercent);
  // Comes last, so that whoever claims the manager next finds the state already cleared.
  busyCount.fetch_sub(1);
}

// Not a mere query: it moves the count from 0 to 1 in one atomic step, and true means the caller
// now holds the claim and owes an EndOperation. False leaves the count unchanged.
bool DatabaseManager::IsSingleThreaded() {
  int32_t idle = 0;
  return busyCount.compare_exchange_strong(idle, 1);
}

// Throws instead of answering false. Both callers run it before changing anything, so a refused
// name leaves the current operation as it was.
void DatabaseManager::RequireName(const String& fileName) const {
  if (database_ == nullptr) throw std::runtime_error("no database is open");
  if (fileName.IsNull() || fileName.Len() == 0)
    throw std::invalid_argument("stored data need a name");
}

// Starts with no bytes, whatever is stored under the name; the stored row stays unchanged until
// Commit.
void DatabaseManager::SetWritterFile(const String& fileName) {
  RequireName(fileName);
  CloseReader();
  name_.assign(fileName.GetText(), fileName.Len());
  pending_.Reset();
  position_ = 0;
  mode_ = Mode::kWriting;
}

void DatabaseManager::SetReaderFile(const String& fileName) {
  RequireName(fileName);
  CloseReader();
  // Stays kNone during the lookup, so an exception below leaves no operation in progress.
  mode_ = Mode::kNone;
  name_.assign(fileName.GetText(), fileName.Len());
  position_ = 0;
  Statement find(database_, kFindRow);
  if (find.Get() == nullptr ||
      sqlite3_bind_text(find.Get(), 1, name_.data(), static_cast<int>(name_.size()),
                        SQLITE_STATIC) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(database_));
  }
  const int step = sqlite3_step(find.Get());
  // An unknown name is not an error: reading begins with no blob and size 0, and Read then answers
  // false with a count of 0.
  if (step == SQLITE_DONE) {
    mode_ = Mode::kReading;
    return;
  }
  if (step != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(database_));
  const sqlite3_int64 row = sqlite3_column_int64(find.Get(), 0);
  // The 0 before the handle opens the blob for reading only.
  if (sqlite3_blob_open(database_, "main", "store_data", "data", row, 0, &reader) != SQLITE_OK) {
    reader = nullptr;
    throw std::runtime_error(sqlite3_errmsg(database_));
  }
  readerSize_ = static_cast<uint64_t>(sqlite3_blob_bytes(reader));
  mode_ = Mode::kReading;
}

// Ends the write whether or not it succeeds: the collected bytes are dropped, so another try must
// start again at SetWritterFile.
bool DatabaseManager::Commit() {
  if (mode_ != Mode::kWriting || database_ == nullptr) {
    KLOG_WARNING("database commit without data being written");
    return false;
  }
  // SQLITE_STATIC makes SQLite borrow the name and data instead of copying them, so name_ and
  // pending_ must not change before the step is done.
  Statement upsert(database_, kUpsert);
  const uint32_t length = pending_.GetLength();
  int bound = upsert.Get() == nullptr
                  ? SQLITE_ERROR
                  : sqlite3_bind_text(upsert.Get(), 1, name_.data(), static_cast<int>(name_.size()),
                                      SQLITE_STATIC);
  if (bound == SQLITE_OK) {
    // A zero-length blob bound from a pointer would be stored as NULL.
    bound = length == 0 ? sqlite3_bind_zeroblob(upsert.Get(), 2, 0)
                        : sqlite3_bind_blob64(upsert.Get(), 2, pending_.GetUnsafePointer(0, 0),
                                              length, SQLITE_STATIC);
  }
  // One statement in autocommit mode: a single transaction, all or nothing.
  const int stepped = bound == SQLITE_OK ? sqlite3_step(upsert.Get()) : bound;
  mode_ = Mode::kNone;
  pending_.Reset();
  position_ = 0;
  if (stepped != SQLITE_DONE) {
    KLOG_WARNING("database commit failed", stepped, sqlite3_errmsg(database_));
    return false;
  }
  return true;
}

// Tries fileName + suffix, then the same with ".1" up to ".99". True also when nothing is stored
// under fileName, as there is nothing to copy then; false when every name is taken or a statement
// fails.
bool DatabaseManager::KeepStoredCopy(const char* fileName, const char* suffix) {
  if (database_ == nullptr || fileName == nullptr || suffix == nullptr) return false;
  for (int attempt = 0; attempt < kCopyNames; ++attempt) {
    // Appended piece by piece: GCC 12 reports a false overlap (-Wrestrict) in
    // the inlined concatenation of temporaries at -O3.
    std::string copy(fileName);
    copy.append(suffix);
    if (attempt > 0) copy.append(".").append(std::to_string(attempt));
    Statement insert(database_, kCopyRow);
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
    // Zero changes mean the source row does not exist, so no copy is reported.
    if (sqlite3_changes(database_) > 0) {
      KLOG_WARNING("host storage: the data the store left unread are kept", fileName, copy.c_str());
    }
    return true;
  }
  KLOG_WARNING("host storage: the data the store left unread cannot be copied", fileName,
               sqlite3_errmsg(database_));
  return false;
}

// True when all `count` bytes were read. A short read still delivers and advances: with size 10,
// position 8 and count 5 it takes 2, moves to 10 and answers false. A database error leaves the
// position alone.
bool DatabaseManager::Read(void* destination, uint64_t count, uint64_t* outCount) {
  if (outCount != nullptr) *outCount = 0;
  if (mode_ != Mode::kReading || reader == nullptr) return false;
  const uint64_t available = position_ < readerSize_ ? readerSize_ - position_ : 0;
  const uint64_t taken = count < available ? count : available;
  if (taken > 0 && sqlite3_blob_read(reader, destination, static_cast<int>(taken),
                                     static_cast<int>(position_)) != SQLITE_OK) {
    KLOG_WARNING("database read failed", sqlite3_errmsg(database_));
    return false;
  }
  position_ += taken;
  if (outCount != nullptr) *outCount = taken;
  return taken == count;
}

// With 10 bytes collected, position 8 and count 5, 2 bytes are overwritten and 3 appended, giving
// 13. SetPosition never goes past the end, so length - position_ cannot wrap.
bool DatabaseManager::Write(const void* source, uint64_t count, uint64_t* outCount) {
  if (outCount != nullptr) *outCount = 0;
  if (mode_ != Mode::kWriting) return false;
  const uint64_t length = pending_.GetLength();
  if (position_ + count > Collections::Buffer::kLargestSize) {
    KLOG_WARNING("database write beyond the largest data", count);
    return false;
  }
  // Overwrite what lies before the end, then append the rest.
  const uint64_t overlap = position_ + count <= length ? count : length - position_;
  if (overlap > 0) {
    std::memcpy(
        pending_.GetUnsafePointer(static_cast<uint32_t>(position_), static_cast<uint32_t>(overlap)),
        source, overlap);
  }
  const uint64_t rest = count - overlap;
  if (rest > 0 &&
      pending_.PushBuffer(static_cast<const uint8_t*>(source) + overlap,
                          static_cast<uint32_t>(rest)) == Collections::Buffer::kNoOffset) {
    KLOG_WARNING("database write: no memory for the data", rest);
    // The overwritten part stays, so position and count report it although the call fails.
    position_ += overlap;
    if (outCount != nullptr) *outCount = overlap;
    return false;
  }
  position_ += count;
  if (outCount != nullptr) *outCount = count;
  return true;
}

uint64_t DatabaseManager::GetPosition() {
  return position_;
}

// The end itself is a valid position, from which Write appends; anything beyond is refused, so no
// gap can arise in the data.
bool DatabaseManager::SetPosition(uint64_t offset) {
  const uint64_t end = mode_ == Mode::kWriting   ? pending_.GetLength()
                       : mode_ == Mode::kReading ? readerSize_
                                                 : 0;
  if (mode_ == Mode::kNone || offset > end) return false;
  position_ = offset;
  return true;
}

}  // namespace Korvane::Utils
