// The inotify event source: one watch per decoy and per folder holding
// decoys, no process identity.
//
// Since inotify does not name the process, a replanting is told apart by
// order: MarkPlanting changes the attributes of one of two anonymous files
// of this source's own (one for the start, one for the end, so that the
// kernel never merges the two into one event), which its own watches
// report in the queue among the decoys' events. What lies between came
// while the module removed and planted; only what the module itself does
// there is left out (see EventSource::MarkPlanting).
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <unordered_map>

#include "hosts/decoyd/events/event_source.h"

#include "hosts/decoyd/base/descriptor.h"

namespace Decoyd {
namespace {

// Watches on each decoy file, and on each folder holding decoys for its
// entries' deletion and renaming and its own renaming.
constexpr uint32_t kDecoyMask =
    IN_OPEN | IN_ACCESS | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVE_SELF | IN_DONT_FOLLOW;
constexpr uint32_t kFolderMask = IN_DELETE | IN_MOVED_TO | IN_MOVE_SELF | IN_ONLYDIR;
// What WatchNewFiles asks of the folders until Watch: every entry's
// creation, opens, reads, writes, attribute changes, deletion and renaming.
constexpr uint32_t kNewFileMask = IN_CREATE | IN_OPEN | IN_ACCESS | IN_MODIFY | IN_CLOSE_WRITE |
                                  IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
// What the module's own work on a decoy shows while it plants: removing an
// old one changes its link count and deletes its entry; writing a new one
// opens, writes and closes it.
constexpr uint32_t kRemovalMask = IN_ATTRIB | IN_DELETE;
constexpr uint32_t kWritingMask = IN_OPEN | IN_ACCESS | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB;

// Each inotify bit decoyd watches, in the order one record's bits are
// reported.
constexpr struct {
  uint32_t bit;
  FileOperation operation;
} kOperations[] = {
    {IN_OPEN, FileOperation::kOpen},
    {IN_ACCESS, FileOperation::kRead},
    {IN_MODIFY, FileOperation::kWrite},
    {IN_CLOSE_WRITE, FileOperation::kCloseWrite},
    {IN_ATTRIB, FileOperation::kAttributes},
    {IN_MOVE_SELF, FileOperation::kRenameFrom},
    {IN_MOVED_FROM, FileOperation::kRenameFrom},
    {IN_MOVED_TO, FileOperation::kRenameTo},
    {IN_DELETE, FileOperation::kDelete},
};

// The inotify limit `name` ("watches" or "instances") in force for this
// process: its user namespace's, which outside containers is the
// system-wide setting fs.inotify.max_user_<name>.
std::string InotifyLimit(const std::string& name) {
  for (const std::string& file :
       {"/proc/sys/user/max_inotify_" + name, "/proc/sys/fs/inotify/max_user_" + name}) {
    std::ifstream in(file);
    std::string value;
    if (in >> value) return value;
  }
  return "unknown";
}

// An anonymous file of this process, watched for attribute changes: a mark
// that MarkPlanting puts into the queue.
struct PlantingMark {
  Descriptor file;
  int watch = -1;
};

// Why `what` could not be watched, from errno.
std::string WatchError(const std::string& what) {
  if (errno == ENOSPC) {
    return "the inotify watch limit is reached (fs.inotify.max_user_watches = " +
           InotifyLimit("watches") +
           "); raise it with: sysctl fs.inotify.max_user_watches=524288 (add the setting to "
           "/etc/sysctl.d/ to keep it)";
  }
  return "cannot watch " + what + ": " + std::strerror(errno);
}

// A watch names one inode: a decoy file or a folder holding decoys, so
// what it reports belongs to that decoy or folder under any path.
class InotifySource final : public EventSource {
 public:
  InotifySource(int inotifyDescriptor, PlantingMark begins, PlantingMark ends)
      : group(inotifyDescriptor), beginMark(std::move(begins)), endMark(std::move(ends)) {}

  const char* Name() const override { return "inotify"; }
  bool KnowsProcess() const override { return false; }

  // inotify watches any file system, so no folder is skipped: a failure
  // (the watch limit, most often) concerns every folder.
  bool Watch(const DecoyTable& watched, std::vector<SkippedFolder>& skippedFolders,
             std::string& error) override {
    skippedFolders.clear();
    table = &watched;
    for (size_t i = 0; i < watched.Decoys().size(); ++i) {
      if (!watched.Decoys()[i].onDisk) continue;
      const int watch = AddWatch(watched.Decoys()[i].nativePath, kDecoyMask, error);
      if (watch < 0) return false;
      decoys[watch] = i;
    }
    // The same inode gives the same watch: WatchNewFiles' mask is replaced.
    for (size_t i = 0; i < watched.Folders().size(); ++i) {
      const int watch = AddWatch(watched.Folders()[i].nativePath, kFolderMask, error);
      if (watch < 0) return false;
      folders[watch] = i;
    }
    for (int watch : newFileWatches) {
      if (folders.count(watch) == 0) inotify_rm_watch(group.Get(), watch);
    }
    newFileWatches.clear();
    return true;
  }

  void WatchNewFiles(const std::vector<std::string>& plantedFolders) override {
    for (const std::string& folder : plantedFolders) {
      const int watch = inotify_add_watch(group.Get(), folder.c_str(), kNewFileMask);
      if (watch >= 0) newFileWatches.push_back(watch);
    }
    // Everything queued from now until the end mark came while the module
    // planted (this source has no decoys yet to see removed).
    plantsItsDecoys = true;
    planting = true;
  }

  void MarkPlanting(bool underway) override {
    fchmod((underway ? beginMark : endMark).file.Get(), 0600);
  }

  std::vector<int> Descriptors() const override { return {group.Get()}; }

  void Drain(int /*descriptor*/, EventHandler& handler) override {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t length = read(group.Get(), buffer, sizeof buffer);
      if (length <= 0) return;
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        Dispatch(*event, handler);
      }
      handler.OnDrained();
    }
  }

 private:
  int AddWatch(const std::string& path, uint32_t mask, std::string& error) {
    const int watch = inotify_add_watch(group.Get(), path.c_str(), mask);
    if (watch >= 0) return watch;
    error = WatchError(path);
    return -1;
  }

  void Report(uint32_t mask, size_t decoy, EventHandler& handler) {
    if (planting) mask &= ~ModulesOwn(mask, decoy);
    FileEvent file;
    file.path = table->Decoys()[decoy].nativePath;
    for (const auto& entry : kOperations) {
      if ((mask & entry.bit) == 0) continue;
      file.operation = entry.operation;
      handler.OnTouch(file, false);
    }
  }

  // Of `mask`, read while the module plants, what its own work on `decoy`
  // accounts for. The module writes a new decoy once, from its creation to
  // its close after writing, and touches it no more: what follows is
  // someone else's. Before its creation, what happens at its name is the
  // module taking away an old decoy of the same name (the marker decoy
  // keeps its name).
  uint32_t ModulesOwn(uint32_t mask, size_t decoy) {
    if (!plantsItsDecoys) return kRemovalMask;
    const auto stage = written.find(decoy);
    if (stage == written.end()) {
      if (mask & IN_CREATE) written.emplace(decoy, false);
      return kWritingMask | IN_DELETE | IN_MOVED_FROM;
    }
    if (stage->second) return 0;
    if (mask & IN_CLOSE_WRITE) stage->second = true;
    return kWritingMask;
  }

  void Dispatch(const inotify_event& event, EventHandler& handler) {
    if (event.mask & IN_Q_OVERFLOW) {
      handler.OnOverflow();
      return;
    }
    if (event.wd == beginMark.watch || event.wd == endMark.watch) {
      if (event.mask & IN_ATTRIB) planting = event.wd == beginMark.watch;
      if (!planting) written.clear();
      return;
    }
    if (event.mask & IN_IGNORED) {
      decoys.erase(event.wd);
      folders.erase(event.wd);
      return;
    }
    if (const auto decoy = decoys.find(event.wd); decoy != decoys.end()) {
      Report(event.mask, decoy->second, handler);
      return;
    }
    const auto folder = folders.find(event.wd);
    if (folder == folders.end()) return;
    if (event.len == 0) {
      // The folder itself was renamed: each of its decoys moved with it.
      if (event.mask & IN_MOVE_SELF) {
        for (size_t decoy : table->Folders()[folder->second].decoys) {
          Report(IN_MOVE_SELF, decoy, handler);
        }
      }
      return;
    }
    if (event.mask & IN_ISDIR) return;
    const std::optional<size_t> decoy = table->FindEntry(folder->second, event.name);
    if (decoy) Report(event.mask, *decoy, handler);
  }

  Descriptor group;
  const DecoyTable* table = nullptr;
  std::unordered_map<int, size_t> decoys;   // watch -> decoy
  std::unordered_map<int, size_t> folders;  // watch -> folder
  PlantingMark beginMark;
  PlantingMark endMark;
  std::vector<int> newFileWatches;  // added by WatchNewFiles, until Watch
  // On the thread that drains: whether the events read now came while the
  // module planted, whether this source's decoys are the ones it planted
  // (WatchNewFiles) rather than the ones it removed, and which of them it
  // created in this planting (and whether it closed them after writing).
  bool planting = false;
  bool plantsItsDecoys = false;
  std::unordered_map<size_t, bool> written;
};

// An anonymous file watched by `group` for attribute changes; no watch
// when it cannot be made.
PlantingMark MakePlantingMark(int group, const char* name) {
  PlantingMark mark;
  mark.file.Reset(memfd_create(name, MFD_CLOEXEC));
  if (!mark.file.Valid()) return mark;
  const std::string path = "/proc/self/fd/" + std::to_string(mark.file.Get());
  mark.watch = inotify_add_watch(group, path.c_str(), IN_ATTRIB);
  return mark;
}

}  // namespace

std::unique_ptr<EventSource> CreateInotifySource(std::string& error) {
  Descriptor group(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!group.Valid()) {
    if (errno == EMFILE) {
      error = "the inotify instance limit is reached (fs.inotify.max_user_instances = " +
              InotifyLimit("instances") +
              "); raise it with: sysctl fs.inotify.max_user_instances=1024";
    } else {
      error = std::string("inotify is not available: ") + std::strerror(errno);
    }
    return nullptr;
  }
  PlantingMark begins = MakePlantingMark(group.Get(), "decoyd-planting-begins");
  PlantingMark ends = MakePlantingMark(group.Get(), "decoyd-planting-ends");
  if (begins.watch < 0 || ends.watch < 0) {
    error = WatchError("a file of decoyd's own");
    return nullptr;
  }
  return std::make_unique<InotifySource>(group.Release(), std::move(begins), std::move(ends));
}

}  // namespace Decoyd
