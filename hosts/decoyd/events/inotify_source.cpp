// The inotify event source: one watch per decoy and per folder holding
// decoys, no process identity.
#include <sys/inotify.h>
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

// Each inotify bit decoyd watches, in the order one record's bits are
// reported.
constexpr struct {
  uint32_t bit;
  FileOperation operation;
} kOperations[] = {
    {IN_OPEN, FileOperation::kOpen},         {IN_ACCESS, FileOperation::kRead},
    {IN_MODIFY, FileOperation::kWrite},      {IN_CLOSE_WRITE, FileOperation::kCloseWrite},
    {IN_ATTRIB, FileOperation::kAttributes}, {IN_MOVE_SELF, FileOperation::kRenameFrom},
    {IN_MOVED_TO, FileOperation::kRenameTo}, {IN_DELETE, FileOperation::kDelete},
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

// A watch names one inode: a decoy file or a folder holding decoys, so
// what it reports belongs to that decoy or folder under any path.
class InotifySource final : public EventSource {
 public:
  explicit InotifySource(int inotifyDescriptor) : group(inotifyDescriptor) {}

  const char* Name() const override { return "inotify"; }
  bool KnowsProcess() const override { return false; }

  // inotify watches any file system, so no folder is skipped: a failure
  // (the watch limit, most often) concerns every folder.
  bool Watch(const DecoyTable& watched, std::vector<std::string>& skippedFolders,
             std::string& error) override {
    skippedFolders.clear();
    table = &watched;
    for (size_t i = 0; i < watched.Decoys().size(); ++i) {
      const int watch = AddWatch(watched.Decoys()[i].nativePath, kDecoyMask, error);
      if (watch < 0) return false;
      decoys[watch] = i;
    }
    for (size_t i = 0; i < watched.Folders().size(); ++i) {
      const int watch = AddWatch(watched.Folders()[i].nativePath, kFolderMask, error);
      if (watch < 0) return false;
      folders[watch] = i;
    }
    return true;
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
    if (errno == ENOSPC) {
      error = "the inotify watch limit is reached (fs.inotify.max_user_watches = " +
              InotifyLimit("watches") +
              "); raise it with: sysctl fs.inotify.max_user_watches=524288 (add the setting to "
              "/etc/sysctl.d/ to keep it)";
    } else {
      error = "cannot watch " + path + ": " + std::strerror(errno);
    }
    return -1;
  }

  void Report(uint32_t mask, size_t decoy, EventHandler& handler) const {
    FileEvent file;
    file.path = table->Decoys()[decoy].nativePath;
    for (const auto& entry : kOperations) {
      if ((mask & entry.bit) == 0) continue;
      file.operation = entry.operation;
      handler.OnTouch(file, false);
    }
  }

  void Dispatch(const inotify_event& event, EventHandler& handler) {
    if (event.mask & IN_Q_OVERFLOW) {
      handler.OnOverflow();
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
};

}  // namespace

std::unique_ptr<EventSource> CreateInotifySource(std::string& error) {
  const int descriptor = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (descriptor < 0) {
    if (errno == EMFILE) {
      error = "the inotify instance limit is reached (fs.inotify.max_user_instances = " +
              InotifyLimit("instances") +
              "); raise it with: sysctl fs.inotify.max_user_instances=1024";
    } else {
      error = std::string("inotify is not available: ") + std::strerror(errno);
    }
    return nullptr;
  }
  return std::make_unique<InotifySource>(descriptor);
}

}  // namespace Decoyd
