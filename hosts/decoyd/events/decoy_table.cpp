/*
 * Records what each decoy looked like when the table was built, so that later events can be
 * matched to a decoy and damage found by looking at the disk. Decoys live in one list, and the
 * folder lists and the identity map hold indexes into it, so an entry must keep its position once
 * added. A regular file is recorded with its device, inode, size and time; a name with no file
 * behind it is kept by name alone. Events that carry an identity go through Find, those that carry
 * a folder and name through FindEntry.
 */
#include "hosts/decoyd/events/decoy_table.h"

#include <cerrno>
#include <filesystem>

#include "hosts/decoyd/hosting/registry_view.h"
#include "korvane/path.h"

namespace Decoyd {
namespace {

// The Windows form of a native path, as the module names files; empty when
// no drive root holds the path.
std::string WindowsPathOf(const std::string& nativePath) {
  Korvane::Utils::String windows;
  if (!Korvane::OS::Path::ToWindowsPath(nativePath.c_str(), windows)) return {};
  return windows.GetText();
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

bool DecoyTable::FromRegistry(DecoyTable& table, std::string& error) {
  std::vector<RegisteredFolder> registered;
  if (!ReadRegistry(registered, error)) return false;
  // Cleared after the registry was read, so a failed read leaves the caller's old table as it was.
  table = DecoyTable();
  for (const RegisteredFolder& folder : registered) {
    for (const RegisteredDecoy& decoy : folder.decoys) {
      if (decoy.nativePath.empty()) continue;
      const std::string windowsPath = WindowsPathOf(decoy.nativePath);
      // Add refuses a decoy with no regular file behind it; the second call keeps it by name if
      // its path is free and its folder exists.
      if (!table.Add(decoy.nativePath, windowsPath)) table.AddByName(decoy.nativePath, windowsPath);
    }
  }
  return true;
}

bool DecoyTable::Add(const std::string& nativePath, const std::string& windowsPath) {
  struct stat status {};
  // lstat looks at the entry itself, so a symbolic link is refused even when it leads to a regular
  // file.
  if (windowsPath.empty() || lstat(nativePath.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return false;
  }
  WatchedDecoy decoy;
  decoy.nativePath = nativePath;
  decoy.windowsPath = windowsPath;
  decoy.device = status.st_dev;
  decoy.inode = status.st_ino;
  decoy.size = status.st_size;
  decoy.modified = status.st_mtim;
  // The index is taken before Insert appends the decoy, so the size now is the position it will
  // get.
  byIdentity.emplace(IdentityKey(decoy.device, decoy.inode), decoys.size());
  ++onDiskCount;
  Insert(std::move(decoy));
  return true;
}

bool DecoyTable::AddByName(const std::string& nativePath, const std::string& windowsPath) {
  struct stat status {};
  // Just ENOENT proves that the name is free; after another error, such as denied access, a file
  // may still be there.
  if (windowsPath.empty() || lstat(nativePath.c_str(), &status) == 0 || errno != ENOENT) {
    return false;
  }
  // A folder that is not there has nothing to report about its entries.
  const std::string folder = std::filesystem::path(nativePath).parent_path().string();
  if (stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return false;
  WatchedDecoy decoy;
  decoy.nativePath = nativePath;
  decoy.windowsPath = windowsPath;
  decoy.onDisk = false;
  Insert(std::move(decoy));
  return true;
}

void DecoyTable::Insert(WatchedDecoy decoy) {
  const std::filesystem::path path(decoy.nativePath);
  decoy.folder = path.parent_path().string();
  decoy.name = path.filename().string();
  size_t folder = 0;
  while (folder < folders.size() && folders[folder].nativePath != decoy.folder) ++folder;
  // The first decoy of a folder creates its entry, so folder indexes follow the order in which
  // folders first appear.
  if (folder == folders.size()) folders.push_back({decoy.folder, {}});
  folders[folder].decoys.push_back(decoys.size());
  decoys.push_back(std::move(decoy));
}

uint64_t DecoyTable::IdentityKey(dev_t device, ino_t inode) {
  // Different files can share a key: device 1 with inode 0 gives the same one as device 0 with
  // inode 2^40. The map therefore allows duplicates, and Find compares both fields.
  return static_cast<uint64_t>(inode) ^ (static_cast<uint64_t>(device) << 40);
}

std::optional<size_t> DecoyTable::Find(dev_t device, ino_t inode) const {
  const auto [first, last] = byIdentity.equal_range(IdentityKey(device, inode));
  for (auto it = first; it != last; ++it) {
    const WatchedDecoy& decoy = decoys[it->second];
    if (decoy.device == device && decoy.inode == inode) return it->second;
  }
  return std::nullopt;
}

std::optional<size_t> DecoyTable::FindEntry(size_t folder, std::string_view name) const {
  if (folder >= folders.size()) return std::nullopt;
  for (size_t index : folders[folder].decoys) {
    if (decoys[index].name == name) return index;
  }
  return std::nullopt;
}

std::optional<size_t> DecoyTable::FindNamedAfter(size_t folder, std::string_view name) const {
  if (folder >= folders.size()) return std::nullopt;
  for (size_t index : folders[folder].decoys) {
    const std::string& decoy = decoys[index].name;
    if (name.size() > decoy.size() + 1 && name.starts_with(decoy) && name[decoy.size()] == '.') {
      return index;
    }
  }
  return std::nullopt;
}

std::optional<FileOperation> DecoyTable::Change(size_t index) const {
  const WatchedDecoy& decoy = decoys[index];
  // A decoy kept by name has no recorded state to compare with.
  if (!decoy.onDisk) return std::nullopt;
  struct stat status {};
  if (lstat(decoy.nativePath.c_str(), &status) != 0) return FileOperation::kDelete;
  // Another inode under the same path means a different file took the decoy's place. This is
  // tested before size and time, which say something about the decoy only while it is the same
  // file.
  if (status.st_dev != decoy.device || status.st_ino != decoy.inode) {
    return FileOperation::kRenameTo;
  }
  if (status.st_size != decoy.size || !SameTime(status.st_mtim, decoy.modified)) {
    return FileOperation::kWrite;
  }
  return std::nullopt;
}

}  // namespace Decoyd
