// DecoyTable: the decoys being watched, as the registry lists them, with
// each one's identity on disk (device and inode) and its size and
// modification time when watching began.
//
// Event sources name what the kernel reports by identity (an inode, a file
// handle, a watch), never by the text of a path, and map it back here to the
// decoy as it was registered: a decoy reached through a symlinked folder, or
// renamed, or moved with its folder, is still the same entry.
//
// Ownership: a plain value, built once per watch and shared read-only
// between the event thread and the daemon's thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hosts/decoyd/events/file_event.h"

namespace Decoyd {

struct WatchedDecoy {
  std::string nativePath;   // as registered (what the user sees)
  std::string windowsPath;  // how the module names it
  std::string folder;       // the registered folder holding it
  std::string name;         // the entry name in that folder
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
};

struct WatchedFolder {
  std::string nativePath;      // as registered
  std::vector<size_t> decoys;  // indexes into DecoyTable::Decoys()
};

class DecoyTable {
 public:
  // Every registered decoy that is a regular file on disk. False with
  // `error` set when the registry cannot be read.
  static bool FromRegistry(DecoyTable& table, std::string& error);
  // Adds one decoy (a regular file at `nativePath`); false when it is not one.
  bool Add(const std::string& nativePath, const std::string& windowsPath);

  const std::vector<WatchedDecoy>& Decoys() const { return decoys; }
  const std::vector<WatchedFolder>& Folders() const { return folders; }
  // The decoy with this identity.
  std::optional<size_t> Find(dev_t device, ino_t inode) const;
  // The decoy registered as `name` in folder number `folder`.
  std::optional<size_t> FindEntry(size_t folder, std::string_view name) const;
  // What became of decoy `index` since watching began: nothing, deleted
  // (kDelete), replaced by another file (kRenameTo) or changed (kWrite).
  std::optional<FileOperation> Change(size_t index) const;

 private:
  static uint64_t IdentityKey(dev_t device, ino_t inode);

  std::vector<WatchedDecoy> decoys;
  std::vector<WatchedFolder> folders;
  std::unordered_multimap<uint64_t, size_t> byIdentity;
};

}  // namespace Decoyd
