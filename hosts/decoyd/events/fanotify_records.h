// The extra records that follow a fanotify event's metadata, as the
// kernel writes them into the read buffer: the pidfd of the process that
// caused the event, and, for the group that reports names, the file handles
// of the folder and object and the entry's name.
//
// Reading trusts nothing of the buffer beyond the event's own length: a
// record that claims more than is there ends the reading, a handle longer
// than MAX_HANDLE_SZ is skipped. The pidfd is returned as the number the
// kernel wrote; the caller owns (and closes) it. Reentrant.
#pragma once

#include <fcntl.h>
#include <sys/fanotify.h>

#include <string>

namespace Decoyd {

struct EventRecords {
  int pidfd = FAN_NOPIDFD;  // the process that caused the event, or below 0
  std::string folder;       // the identity of the folder an entry event names
  std::string name;         // and the entry's name
  std::string object;       // the identity of the object itself
};

// Reads the records after an event's metadata into `records`, whose
// strings keep their room from one event to the next (a batch of events
// allocates only while the longest identities and names grow); `record` is
// the whole event (`event.event_len` bytes) in the read buffer, at any
// alignment.
void ReadEventRecords(const fanotify_event_metadata& event, const char* record,
                      EventRecords& records);

// An object's identity as the handle-reporting group names it: the file
// system id and the file handle bytes, written over `identity`.
void HandleIdentity(const __kernel_fsid_t& fsid, const file_handle& handle, std::string& identity);

}  // namespace Decoyd
