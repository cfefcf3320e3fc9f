// ProcessCache: what was read of a process (its executable, details and
// facts), kept per process identity so that the touches of one process read
// /proc once, not once per event; and the /proc folders of the processes
// last proved to be who touched, so that a later touch learns the identity
// inside the folder, without a walk from /proc and without asking again
// whether the process lives.
//
// A ProcessIdentity names one process image: the process (its pidfd's
// inode, unique per process where pidfds live in their own file system;
// with its start time otherwise) and the executable it runs (device and
// inode of /proc/PID/exe). A process that execs another program gets a new
// identity, so it never keeps a verdict learnt before the exec. (One that
// execs its own executable again keeps the identity: the arguments then are
// those first read.)
//
// A kept folder stands for the process it was proved to belong to (see
// ProcessFolder): reads through it fail once that process has ended, so
// whatever is learnt through it is that process's, whatever the pid names
// by then. Folders are kept only where pidfd inodes are unique, keyed by
// that inode.
//
// Bounded: at most `maxEntries` records and about `maxBytes` of their text,
// and at most `maxFolders` open folders; the least recently used go first.
// Records of ended processes are never hit again (their identity does not
// recur) and age out, as do the folders of ended processes.
// Thread safety: one thread (the one that drains the event source).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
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

// The inode of `pidfd` (-1: none); 0 when there is none or it cannot be read.
uint64_t PidfdInode(int pidfd);

// True where each process's pidfd has an inode of its own (pidfds in their
// own file system); the same for every pidfd of this kernel, so asked once.
bool PidfdInodesAreUnique();

// The identity of the process whose /proc folder is `folder` and whose pidfd
// has inode `pidfdInode` (0: none): one look at the folder's "exe" (and,
// only where pidfd inodes are shared, its stat file), so that a touch by a
// process already known costs no more. False when it cannot be learnt (no
// executable: a kernel thread or an ended process). The caller settles whose
// folder it was (see ProcessFolder).
bool LearnIdentity(const ProcessFolder& folder, uint64_t pidfdInode, ProcessIdentity& identity);

struct ProcessRecord {
  std::string executable;
  ProcessDetails details;             // known false when it could not be read
  std::optional<ProcessFacts> facts;  // empty when they could not be read
};

class ProcessCache {
 public:
  ProcessCache(size_t entryBound, size_t byteBound, size_t folderBound);
  ProcessCache(const ProcessCache&) = delete;
  ProcessCache& operator=(const ProcessCache&) = delete;

  // The record of `identity`, now the most recently used; null when none.
  const ProcessRecord* Find(const ProcessIdentity& identity);
  // Keeps `record` for `identity` (replacing an earlier one), dropping the
  // least recently used records beyond the bounds.
  void Keep(const ProcessIdentity& identity, ProcessRecord record);
  size_t Size() const { return entries.size(); }

  // The folder kept for the process whose pidfd has inode `pidfdInode`, now
  // the most recently used; null when none.
  std::shared_ptr<const ProcessFolder> FolderOf(uint64_t pidfdInode);
  // Keeps `folder`, proved to be that of the process whose pidfd has inode
  // `pidfdInode`, closing the least recently used beyond the bound.
  void KeepFolder(uint64_t pidfdInode, std::shared_ptr<const ProcessFolder> folder);
  // Closes the folder kept for `pidfdInode`, if any (its process ended).
  void ForgetFolder(uint64_t pidfdInode);
  size_t Folders() const { return folders.size(); }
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
  const size_t maxFolders;
  size_t bytes = 0;
  std::list<Entry> entries;  // most recently used first
  std::unordered_map<ProcessIdentity, std::list<Entry>::iterator, Hash> index;
  using KeptFolder = std::pair<uint64_t, std::shared_ptr<const ProcessFolder>>;
  std::list<KeptFolder> folders;  // most recently used first
  std::unordered_map<uint64_t, std::list<KeptFolder>::iterator> folderIndex;
};

}  // namespace Decoyd
