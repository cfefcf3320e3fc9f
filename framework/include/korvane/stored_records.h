// Korvane::Utils::StoredRecords: what host-managed storage (DatabaseManager)
// needs of the data it keeps: the name they are stored under, whether the
// data last loaded under that name were left unread, and the data's own
// format written to and read from a stream.
//
// The framework declares it and the owner of the data offers it (a record
// store, through a view of itself made for each operation), so the storage
// never depends on the layer above it and never reaches into its state.
//
// Contract: StoragePath names the data by a NUL-terminated text that stays
// valid and unchanged for the whole storage operation. While
// UnreadDataSuffix answers a text, the data stored under StoragePath were
// loaded but left unread, and must be kept under StoragePath + that suffix
// before anything overwrites them; ForgetUnreadData says they have been
// kept (UnreadDataSuffix answers null afterwards). WriteStore writes the
// whole data to `stream`; ReadStore reads them from `stream`, which holds
// `streamSize` bytes, and trusts no length it reads beyond them. Both log
// their own failures and answer false.
//
// Ownership: the storage borrows the object for one operation and keeps
// nothing of it. Thread safety: called from the thread that runs the storage
// operation, inside whatever lock the owner holds around it; the object is
// never destroyed through this interface.
#pragma once

#include <cstdint>

namespace Korvane::OS {
class Stream;
}  // namespace Korvane::OS

namespace Korvane::Utils {

class StoredRecords {
 public:
  virtual const char* StoragePath() const = 0;
  virtual const char* UnreadDataSuffix() const = 0;
  virtual void ForgetUnreadData() = 0;
  virtual bool WriteStore(OS::Stream& stream) = 0;
  virtual bool ReadStore(OS::Stream& stream, uint64_t streamSize) = 0;

 protected:
  StoredRecords() = default;
  ~StoredRecords() = default;
  StoredRecords(const StoredRecords&) = default;
  StoredRecords& operator=(const StoredRecords&) = default;
};

}  // namespace Korvane::Utils
