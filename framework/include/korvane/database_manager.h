// Korvane::Utils::DatabaseManager: storage that a host manages for the
// module's record stores, kept in an embedded SQLite database, one row of
// bytes per stored name.
//
// The manager is a `Stream`. `Save` and `Load` take the data through the
// interface their owner offers (`StoredRecords`, korvane/stored_records.h):
// they select the data to write (`SetWritterFile`) or to read
// (`SetReaderFile`) by its storage path, let the owner move its bytes
// through Read/Write/GetPosition/SetPosition, and for a write make them the
// stored data with `Commit`, one SQLite transaction:
// until then the stored data stay as they were, and a write that is never
// committed leaves no trace. Reading goes straight to the stored row
// (incremental blob I/O); writing collects the bytes in memory, since the
// store format rewrites its header at the end.
//
// Admission: `Save` and `Load` first ask `IsSingleThreaded`, which admits one
// store operation at a time by raising `busyCount` from 0 to 1 and refuses
// (raising nothing) while another is admitted. A `BusyGuard` lowers the count
// with an atomic decrement on every way out, an exception included. A refused
// caller fails at once; it neither waits nor retries.
//
// Errors: SetWritterFile and SetReaderFile throw std::exception (no database
// open, an empty name, an SQLite failure); Save and Load catch those around
// naming the data only. Every other member answers false on failure and logs.
//
// Ownership: the manager owns its database connection, the bytes being
// written and the open row; stores borrow the manager and may share it.
// Thread safety: Open, Close and destruction must not race with other uses;
// admission is atomic, and everything else runs only inside one admitted
// store operation at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "korvane/buffer.h"
#include "korvane/stored_records.h"
#include "korvane/stream.h"
#include "korvane/string.h"

struct sqlite3;
struct sqlite3_blob;

namespace Korvane::Utils {

class DatabaseManager : public OS::Stream {
 public:
  DatabaseManager() = default;
  ~DatabaseManager() override;
  DatabaseManager(const DatabaseManager&) = delete;
  DatabaseManager& operator=(const DatabaseManager&) = delete;

  // Opens (creating when needed) the database at the native path, or a
  // private in-memory one for ":memory:". Closes a database opened before.
  bool Open(const char* nativePath);
  void Close();
  bool IsOpen() const { return database != nullptr; }

  bool Read(void* destination, uint64_t count, uint64_t* outCount) override;
  bool Write(const void* source, uint64_t count, uint64_t* outCount) override;
  uint64_t GetPosition() override;
  // Within the selected data (its end included); false beyond it.
  bool SetPosition(uint64_t offset) override;

  // Writes `data` under their storage path and commits them; data the
  // owner left unread are first kept under the path and their suffix. False
  // (nothing committed) on refusal or failure.
  bool Save(StoredRecords& data);
  // Reads the data stored under their storage path into `data`; true with
  // nothing read when nothing is stored under that name.
  bool Load(StoredRecords& data);

  // Store operations admitted and not yet finished (0 or 1).
  int32_t BusyCount() const { return busyCount.load(); }

 private:
  // Admits one store operation: raises busyCount 0 -> 1, else refuses.
  bool IsSingleThreaded();
  // Selects `fileName` for writing: empties the bytes to be committed.
  void SetWritterFile(const String& fileName);
  // Selects `fileName` for reading: `reader` is present when data are stored
  // under that name, absent otherwise.
  void SetReaderFile(const String& fileName);
  // Makes the bytes written since SetWritterFile the stored data of its name.
  bool Commit();
  // Stores a copy of the data stored under `fileName` under the first free name
  // of `fileName` + `suffix` (then with ".1", ".2", ... added) and logs that
  // name; true also when nothing is stored under `fileName`. One statement, so
  // the copy is complete or absent.
  bool KeepStoredCopy(const char* fileName, const char* suffix);

  std::atomic<int32_t> busyCount{0};
  sqlite3_blob* reader = nullptr;

  // Made right after admission; lowers `busyCount` once when it goes out of
  // scope, whichever way the operation ends.
  class BusyGuard {
   public:
    explicit BusyGuard(DatabaseManager& owner) : manager(owner) {}
    ~BusyGuard() { manager.EndOperation(); }
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;

   private:
    DatabaseManager& manager;
  };

  enum class Mode { kNone, kWriting, kReading };

  // Throws std::runtime_error unless a database is open and `fileName` is a text.
  void RequireName(const String& fileName) const;
  void CloseReader();
  // Ends an admitted operation: drops the open row and uncommitted bytes,
  // then lowers `busyCount` with an atomic decrement.
  void EndOperation();

  sqlite3* database = nullptr;
  Mode mode = Mode::kNone;
  std::string name;
  Collections::Buffer pending;
  uint64_t position = 0;
  uint64_t readerSize = 0;
};

}  // namespace Korvane::Utils
