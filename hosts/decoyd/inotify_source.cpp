// The inotify event source: one watch per folder, no process identity.
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <unordered_map>

#include "event_source.h"

namespace Decoyd {
namespace {

// IN_ONLYDIR makes inotify_add_watch fail for a path that is not a folder, and IN_EXCL_UNLINK
// stops events for files already unlinked from the folder but still held open. An event bit added
// here reaches the handler only if kOperations has an entry for it as well.
constexpr uint32_t kWatchMask = IN_OPEN | IN_ACCESS | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR |
                                IN_EXCL_UNLINK;

// Each inotify bit decoyd watches, in the order one record's bits are
// reported.
constexpr struct {
  uint32_t bit;
  FileOperation operation;
} kOperations[] = {
    {IN_OPEN, FileOperation::kOpen},         {IN_ACCESS, FileOperation::kRead},
    {IN_MODIFY, FileOperation::kWrite},      {IN_CLOSE_WRITE, FileOperation::kCloseWrite},
    {IN_ATTRIB, FileOperation::kAttributes}, {IN_MOVED_FROM, FileOperation::kRenameFrom},
    {IN_MOVED_TO, FileOperation::kRenameTo}, {IN_DELETE, FileOperation::kDelete},
};

// The inotify limit `name` ("watches" or "instances") in force for this
// process: its user namespace's, which outside containers is the
// system-wide setting fs.inotify.max_user_<name>.
std::string InotifyLimit(const std::string& name) {
  // The namespace's own file comes first, so the system-wide one is read only when that fails;
  // "unknown" keeps the error message whole when neither can be read.
  for (const std::string& file :
       {"/proc/sys/user/max_inotify_" + name, "/proc/sys/fs/inotify/max_user_" + name}) {
    std::ifstream in(file);
    std::string value;
    if (in >> value) return value;
  }
  return "unknown";
}

class InotifySource final : public EventSource {
 public:
  explicit InotifySource(int descriptor) : descriptor(descriptor) {}
  // The source owns the descriptor from construction on; closing it also ends the watches added to
  // it.
  ~InotifySource() override { close(descriptor); }

  const char* Name() const override { return "inotify"; }
  bool KnowsProcess() const override { return false; }

  bool WatchFolder(const std::string& folder, std::string& error) override {
    const int watch = inotify_add_watch(descriptor, folder.c_str(), kWatchMask);
    if (watch >= 0) {
      // inotify returns the same watch number for a folder already watched on this descriptor, so
      // watching it again replaces the entry instead of adding one.
      folders[watch] = folder;
      return true;
    }
    // From inotify_add_watch, ENOSPC is about watches, not disk space, so strerror's text would
    // mislead here.
    if (errno == ENOSPC) {
      error = "the inotify watch limit is reached (fs.inotify.max_user_watches = " +
              InotifyLimit("watches") +
              "); raise it with: sysctl fs.inotify.max_user_watches=524288 (add the setting to "
              "/etc/sysctl.d/ to keep it)";
    } else {
      error = "cannot watch " + folder + ": " + std::strerror(errno);
    }
    return false;
  }

  std::vector<int> Descriptors() const override { return {descriptor}; }

  void Drain(int /*descriptor*/, EventHandler& handler) override {
    // The records are read in place through a cast, so the buffer must have their alignment.
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      const ssize_t length = read(descriptor, buffer, sizeof buffer);
      if (length <= 0) return;
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // The name after the header is padded and len counts the padding: "a.txt" needs 6 bytes
        // with its null, len is 16, and with the 16-byte header the step is 32.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        Dispatch(*event, handler);
      }
    }
  }

 private:
  void Dispatch(const inotify_event& event, EventHandler& handler) {
    if (event.mask & IN_Q_OVERFLOW) {
      std::fputs("decoyd: inotify queue overflow: some events were lost\n", stderr);
      return;
    }
    // The kernel has dropped this watch, for example because the folder was deleted. The record
    // carries no name, so it must be handled before the name check below, or the map entry would
    // stay.
    if (event.mask & IN_IGNORED) {
      folders.erase(event.wd);
      return;
    }
    // Events of the folder itself and of sub-folders are not touches of a file.
    if (event.len == 0 || (event.mask & IN_ISDIR)) return;
    const auto folder = folders.find(event.wd);
    if (folder == folders.end()) return;
    FileEvent file;
    file.path = EntryPath(folder->second, event.name);
    for (const auto& entry : kOperations) {
      if ((event.mask & entry.bit) == 0) continue;
      file.operation = entry.operation;
      handler.OnFileEvent(file);
    }
  }

  int descriptor;
  std::unordered_map<int, std::string> folders;
};

}  // namespace

std::unique_ptr<EventSource> CreateInotifySource(std::string& error) {
  // Without IN_NONBLOCK, the last read in Drain would block on an empty queue instead of failing
  // and ending its loop.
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
