// DecoyTable: the decoys being watched, as the registry lists them, with
// each one's identity on disk (device and inode) and its size and
// modification time when watching began.
//
// Event sources name what the kernel reports by identity (an inode, a file
// handle, a watch), never by the text of a path, and map it back here to the
// decoy as it was registered: a decoy reached through a symlinked folder, or
// renamed, or moved with its folder, is still the same entry.
//
// A registered decoy that is not on disk when watching begins (never
// written, or deleted or renamed away between its planting and the watch)
// is listed too, by its name only: a deletion or renaming that the kernel
// reported before the watch began names it by its entry in its folder.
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
  // False for a decoy known by its name only (see above): no identity, and
  // no file of its own to watch.
  bool onDisk = true;
};

struct WatchedFolder {
  std::string nativePath;      // as registered
  std::vector<size_t> decoys;  // indexes into DecoyTable::Decoys()
};

class DecoyTable {
 public:
  // Every registered decoy that is a regular file on disk, and by name each
  // one that nothing is at in an existing folder. False with `error` set when the registry cannot
  // be read.
  static bool FromRegistry(DecoyTable& table, std::string& error);
  // Adds one decoy (a regular file at `nativePath`); false when it is not one.
  bool Add(const std::string& nativePath, const std::string& windowsPath);
  // Adds one decoy by its name only (nothing is at `nativePath`, in a folder
  // that exists); false when something is, or the folder is not.
  bool AddByName(const std::string& nativePath, const std::string& windowsPath);

  const std::vector<WatchedDecoy>& Decoys() const { return decoys; }
  const std::vector<WatchedFolder>& Folders() const { return folders; }
  // The decoys that are on disk (onDisk).
  size_t DecoysOnDisk() const { return onDiskCount; }
  // The decoy with this identity.
  std::optional<size_t> Find(dev_t device, ino_t inode) const;
  // The decoy registered as `name` in folder number `folder`.
  std::optional<size_t> FindEntry(size_t folder, std::string_view name) const;
  // The decoy of folder number `folder` whose name `name` extends by a
  // suffix after a dot (`X.enc`, `X.locked` for decoy `X`).
  std::optional<size_t> FindNamedAfter(size_t folder, std::string_view name) const;
  // What became of decoy `index` since watching began: nothing, deleted
  // (kDelete), replaced by another file (kRenameTo) or changed (kWrite);
  // nothing for a decoy known by its name only.
  std::optional<FileOperation> Change(size_t index) const;

 private:
  static uint64_t IdentityKey(dev_t device, ino_t inode);
  void Insert(WatchedDecoy decoy);

  std::vector<WatchedDecoy> decoys;
  std::vector<WatchedFolder> folders;
  std::unordered_multimap<uint64_t, size_t> byIdentity;
  size_t onDiskCount = 0;
};

}  // namespace Decoyd
