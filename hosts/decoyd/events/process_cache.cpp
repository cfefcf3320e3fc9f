/*
 * Keeps process records by ProcessIdentity and /proc folders by pidfd inode, each in a list
 * ordered from most to least recently used. LearnIdentity builds the key that Find and Keep take.
 * A hash index holds iterators into each list, so list and index must change together. Records are
 * bounded by count and estimated bytes, folders by count alone. Nothing here locks, so calls on
 * one cache must not overlap.
 */
#include "hosts/decoyd/events/process_cache.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "hosts/decoyd/base/descriptor.h"

namespace Decoyd {
namespace {

// The magic of the file system pidfds live in from Linux 6.9 on, where each
// process has an inode of its own.
constexpr decltype(statfs::f_type) kPidFileSystem = 0x50494446;

// What a record takes, about: its text and a fixed overhead per entry.
size_t BytesOf(const ProcessRecord& record) {
  size_t total = 256 + record.executable.size();
  for (const std::string& argument : record.details.args) total += 32 + argument.size();
  if (record.facts) total += record.facts->cgroup.size() + record.facts->unit.size();
  return total;
}

}  // namespace

// Returns 0 for a negative descriptor or a failed fstat; LearnIdentity then falls back to the
// start time, and KeepFolder refuses the folder.
uint64_t PidfdInode(int pidfd) {
  struct stat status {};
  return pidfd >= 0 && fstat(pidfd, &status) == 0 ? status.st_ino : 0;
}

bool PidfdInodesAreUnique() {
  // Probed once, on this process's own pidfd; a failed probe counts as not unique.
  static const bool unique = [] {
    const Descriptor own(static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0)));
    struct statfs fileSystem {};
    return own.Valid() && fstatfs(own.Get(), &fileSystem) == 0 &&
           fileSystem.f_type == kPidFileSystem;
  }();
  return unique;
}

bool LearnIdentity(const ProcessFolder& folder, uint64_t pidfdInode, ProcessIdentity& identity) {
  identity = ProcessIdentity();
  identity.pid = folder.Pid();
  identity.pidfdInode = pidfdInode;
  struct stat status {};
  if (!folder.ExecutableStatus(status)) return false;
  // A process keeps its pid and pidfd inode across execve, so the executable is part of the key: a
  // new program gets a new record.
  identity.executableDevice = status.st_dev;
  identity.executableInode = status.st_ino;
  if (identity.pidfdInode != 0 && PidfdInodesAreUnique()) return true;
  // Every pidfd shares one inode here: the start time tells processes apart.
  std::string stat;
  ProcessFacts facts;
  return folder.Read("stat", 4096, stat) && ParseStat(stat, facts.state, identity.startTime);
}

size_t ProcessCache::Hash::operator()(const ProcessIdentity& identity) const {
  size_t hash = std::hash<uint64_t>()(identity.pidfdInode);
  for (uint64_t part : {static_cast<uint64_t>(identity.pid), identity.startTime,
                        static_cast<uint64_t>(identity.executableDevice),
                        static_cast<uint64_t>(identity.executableInode)}) {
    hash = hash * 1000003u ^ std::hash<uint64_t>()(part);
  }
  return hash;
}

ProcessCache::ProcessCache(size_t entryBound, size_t byteBound, size_t folderBound)
    : maxEntries(entryBound), maxBytes(byteBound), maxFolders(folderBound) {}

const ProcessRecord* ProcessCache::Find(const ProcessIdentity& identity) {
  const auto found = index.find(identity);
  if (found == index.end()) return nullptr;
  // Splicing moves the node without copying it, so the iterator in the index and the returned
  // pointer stay valid until Keep replaces or evicts the entry.
  entries.splice(entries.begin(), entries, found->second);
  return &found->second->record;
}

void ProcessCache::Keep(const ProcessIdentity& identity, ProcessRecord record) {
  const auto found = index.find(identity);
  if (found != index.end()) {
    bytes -= found->second->bytes;
    entries.erase(found->second);
    index.erase(found);
  }
  // Measured before the record is moved from.
  const size_t size = BytesOf(record);
  entries.push_front(Entry{identity, std::move(record), size});
  index.emplace(identity, entries.begin());
  bytes += size;
  // The newest entry stays even when it alone is over a bound. With maxBytes 1000, adding 500 to
  // 600 evicts the older 600, while a single 1500 is kept.
  while (entries.size() > 1 && (entries.size() > maxEntries || bytes > maxBytes)) {
    bytes -= entries.back().bytes;
    index.erase(entries.back().identity);
    entries.pop_back();
  }
}

// The inode alone is the key, so it tells processes apart only where PidfdInodesAreUnique holds.
// The caller shares ownership, and eviction does not end its use of the folder.
std::shared_ptr<const ProcessFolder> ProcessCache::FolderOf(uint64_t pidfdInode) {
  const auto found = folderIndex.find(pidfdInode);
  if (found == folderIndex.end()) return nullptr;
  folders.splice(folders.begin(), folders, found->second);
  return found->second->second;
}

void ProcessCache::KeepFolder(uint64_t pidfdInode, std::shared_ptr<const ProcessFolder> folder) {
  // Comes before the checks, so a refused folder still removes the one kept earlier for this
  // inode.
  ForgetFolder(pidfdInode);
  if (maxFolders == 0 || pidfdInode == 0 || !folder || !folder->Valid()) return;
  folders.emplace_front(pidfdInode, std::move(folder));
  folderIndex.emplace(pidfdInode, folders.begin());
  while (folders.size() > maxFolders) {
    folderIndex.erase(folders.back().first);
    folders.pop_back();
  }
}

void ProcessCache::ForgetFolder(uint64_t pidfdInode) {
  const auto found = folderIndex.find(pidfdInode);
  if (found == folderIndex.end()) return;
  folders.erase(found->second);
  folderIndex.erase(found);
}

}  // namespace Decoyd
