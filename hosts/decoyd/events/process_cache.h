// ProcessCache: what was read of a process (its executable, details and
// facts), kept per process identity so that the touches of one process read
// /proc once, not once per event.
//
// A ProcessIdentity names one process image: the process (its pidfd's
// inode, unique per process where pidfds live in their own file system;
// with its start time otherwise) and the executable it runs (device and
// inode of /proc/PID/exe). A process that execs another program gets a new
// identity, so it never keeps a verdict learnt before the exec. (One that
// execs its own executable again keeps the identity: the arguments then are
// those first read.)
//
// Bounded: at most `maxEntries` records and about `maxBytes` of their text;
// the least recently used go first. Records of ended processes are never
// hit again (their identity does not recur) and age out.
// Thread safety: one thread (the one that drains the event source).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

#include "hosts/decoyd/events/process_details.h"
#include "hosts/decoyd/events/process_facts.h"
#include "hosts/decoyd/events/process_folder.h"

namespace Decoyd {

struct ProcessIdentity {
  pid_t pid = 0;
  uint64_t pidfdInode = 0;
  uint64_t startTime = 0;  // only where pidfd inodes do not name one process
  dev_t executableDevice = 0;
  ino_t executableInode = 0;
  bool operator==(const ProcessIdentity&) const = default;
};

// The identity of process `pid` whose pidfd is `pidfd` (-1: none), learnt
// without opening its /proc folder: the pidfd's inode and one look at
// /proc/`pid`/exe (and, only where pidfd inodes are shared, its stat file),
// so that a touch by a process already known costs no more. False when it
// cannot be learnt (no executable: a kernel thread or an ended process). The
// caller settles whose /proc entry it was (see ProcessFolder).
bool LearnIdentity(pid_t pid, int pidfd, ProcessIdentity& identity);

struct ProcessRecord {
  std::string executable;
  ProcessDetails details;             // known false when it could not be read
  std::optional<ProcessFacts> facts;  // empty when they could not be read
};

class ProcessCache {
 public:
  ProcessCache(size_t entryBound, size_t byteBound);
  ProcessCache(const ProcessCache&) = delete;
  ProcessCache& operator=(const ProcessCache&) = delete;

  // The record of `identity`, now the most recently used; null when none.
  const ProcessRecord* Find(const ProcessIdentity& identity);
  // Keeps `record` for `identity` (replacing an earlier one), dropping the
  // least recently used records beyond the bounds.
  void Keep(const ProcessIdentity& identity, ProcessRecord record);
  size_t Size() const { return entries.size(); }
  size_t Bytes() const { return bytes; }

 private:
  struct Hash {
    size_t operator()(const ProcessIdentity& identity) const;
  };
  struct Entry {
    ProcessIdentity identity;
    ProcessRecord record;
    size_t bytes;
  };
  const size_t maxEntries;
  const size_t maxBytes;
  size_t bytes = 0;
  std::list<Entry> entries;  // most recently used first
  std::unordered_map<ProcessIdentity, std::list<Entry>::iterator, Hash> index;
};

}  // namespace Decoyd
