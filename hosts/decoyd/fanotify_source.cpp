// The fanotify event source. Two groups: one reports opens, reads, writes
// and closes after writing with a descriptor of the file (and, with
// blocking, asks before each open); the other reports deletions, renames and
// attribute changes by folder handle and entry name, which fanotify only
// offers to groups that identify files by handle.
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>

#include "event_source.h"

namespace Decoyd {
namespace {

// FAN_EVENT_ON_CHILD extends a folder's mark to the entries directly in it; without it only events
// on the folder itself would come. Deeper folders need marks of their own.
constexpr uint64_t kContentMask =
    FAN_OPEN | FAN_ACCESS | FAN_MODIFY | FAN_CLOSE_WRITE | FAN_EVENT_ON_CHILD;
constexpr uint64_t kNameMask =
    FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO | FAN_ATTRIB | FAN_EVENT_ON_CHILD;

// Each fanotify bit decoyd watches, in the order one record's bits (merged
// by the kernel) are reported.
constexpr struct {
  uint64_t bit;
  FileOperation operation;
} kOperations[] = {
    {FAN_OPEN, FileOperation::kOpen},         {FAN_ACCESS, FileOperation::kRead},
    {FAN_MODIFY, FileOperation::kWrite},      {FAN_CLOSE_WRITE, FileOperation::kCloseWrite},
    {FAN_ATTRIB, FileOperation::kAttributes}, {FAN_MOVED_FROM, FileOperation::kRenameFrom},
    {FAN_MOVED_TO, FileOperation::kRenameTo}, {FAN_DELETE, FileOperation::kDelete},
};

// readlink adds no terminating NUL, so the string is built from the returned length. Failure gives
// an empty string, which the callers take as "unknown".
std::string LinkTarget(const std::string& link) {
  char target[PATH_MAX];
  const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  if (length <= 0) return {};
  return std::string(target, static_cast<size_t>(length));
}

// A folder's identity as the handle-reporting group names it: the file
// system id and the file handle bytes.
std::string FolderIdentity(const __kernel_fsid_t& fsid, const file_handle& handle) {
  // WatchFolder and DispatchName both build their key here, so the bytes must be laid out the same
  // for both. Only handle_bytes of the handle go in, which keeps the unused rest of the storage
  // out of the key.
  std::string identity(reinterpret_cast<const char*>(&fsid), sizeof fsid);
  identity.append(reinterpret_cast<const char*>(&handle.handle_type), sizeof handle.handle_type);
  identity.append(reinterpret_cast<const char*>(handle.f_handle), handle.handle_bytes);
  return identity;
}

// The executable of a process. A process that has ended by the time its
// later events are read keeps the executable seen at its earlier ones.
class ExecutableCache {
 public:
  std::string Of(pid_t pid) {
    // The link is read anew for each event, so a process that has executed another program is seen
    // with its new executable; the map only serves when the link gives nothing.
    std::string executable = LinkTarget("/proc/" + std::to_string(pid) + "/exe");
    if (executable.empty()) {
      const auto known = seen.find(pid);
      return known == seen.end() ? std::string() : known->second;
    }
    if (seen.size() >= kMaxEntries) seen.clear();
    seen[pid] = executable;
    return executable;
  }

 private:
  static constexpr size_t kMaxEntries = 4096;
  std::unordered_map<pid_t, std::string> seen;
};

class FanotifySource final : public EventSource {
 public:
  // Takes over both descriptors, which the destructor closes. The pid is taken here so that
  // decoyd's own events can be told apart later.
  FanotifySource(int content, int names, bool block)
      : content(content), names(names), block(block), self(getpid()) {}
  ~FanotifySource() override {
    close(content);
    close(names);
  }

  const char* Name() const override { return "fanotify"; }
  bool KnowsProcess() const override { return true; }

  bool WatchFolder(const std::string& folder, std::string& error) override {
    // The permission bit is accepted only by a group of a class that allows it, so `block` must be
    // the value CreateFanotifySource chose the class of `content` by.
    const uint64_t contentMask = kContentMask | (block ? FAN_OPEN_PERM : 0);
    if (fanotify_mark(content, FAN_MARK_ADD | FAN_MARK_ONLYDIR, contentMask, AT_FDCWD,
                      folder.c_str()) != 0 ||
        fanotify_mark(names, FAN_MARK_ADD | FAN_MARK_ONLYDIR, kNameMask, AT_FDCWD,
                      folder.c_str()) != 0) {
      error = "cannot watch " + folder + " with fanotify: " + std::strerror(errno);
      return false;
    }
    struct statfs fileSystem {};
    alignas(file_handle) char storage[sizeof(file_handle) + MAX_HANDLE_SZ];
    auto* handle = reinterpret_cast<file_handle*>(storage);
    // Goes in as the room available and comes back as the handle's real length, which
    // FolderIdentity then relies on.
    handle->handle_bytes = MAX_HANDLE_SZ;
    int mountId = 0;
    if (statfs(folder.c_str(), &fileSystem) != 0 ||
        name_to_handle_at(AT_FDCWD, folder.c_str(), handle, &mountId, 0) != 0) {
      error = "cannot identify " + folder + ": " + std::strerror(errno);
      return false;
    }
    __kernel_fsid_t fsid;
    static_assert(sizeof fsid == sizeof fileSystem.f_fsid);
    std::memcpy(&fsid, &fileSystem.f_fsid, sizeof fsid);
    // The key is what the kernel puts into name records, the value the path as the caller gave it;
    // DispatchName goes from one to the other to rebuild an entry's path.
    folders[FolderIdentity(fsid, *handle)] = folder;
    return true;
  }

  std::vector<int> Descriptors() const override { return {content, names}; }

  // Reads until nothing is left, which ends the loop only because both groups are opened with
  // FAN_NONBLOCK; a blocking descriptor would hold the thread here. Which group the descriptor
  // belongs to decides how its records are read.
  void Drain(int descriptor, EventHandler& handler) override {
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t length = read(descriptor, buffer, sizeof buffer);
      if (length <= 0) return;
      // Records with names have any length, so the ones after them are not
      // aligned: each is copied out before its fields are read.
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(fanotify_event_metadata)) <= length;) {
        fanotify_event_metadata event;
        std::memcpy(&event, buffer + at, sizeof event);
        // A length below the fixed header could stop `at` from advancing, and one beyond what was
        // read would lead past the data; either ends the drain.
        if (event.event_len < sizeof event || at + event.event_len > length) return;
        if (event.vers != FANOTIFY_METADATA_VERSION) {
          std::fputs("decoyd: fanotify reports an unknown record version\n", stderr);
          return;
        }
        // An overflow record stands for no file, so it is handled before the dispatch by group.
        if (event.mask & FAN_Q_OVERFLOW) {
          std::fputs("decoyd: fanotify queue overflow: some events were lost\n", stderr);
        } else if (descriptor == content) {
          DispatchContent(event, handler);
        } else {
          DispatchName(event, buffer + at, handler);
        }
        at += event.event_len;
      }
    }
  }

 private:
  // The kernel may merge several operations into one record, so the handler is called once per
  // known bit: FAN_CLOSE_WRITE with FAN_OPEN and FAN_MODIFY gives open, write, close-write.
  // FAN_OPEN_PERM is not in the table, so a record with that bit alone reports nothing here.
  void Report(uint64_t mask, FileEvent& file, EventHandler& handler) const {
    for (const auto& entry : kOperations) {
      if ((mask & entry.bit) == 0) continue;
      file.operation = entry.operation;
      handler.OnFileEvent(file);
    }
  }

  void DispatchContent(const fanotify_event_metadata& event, EventHandler& handler) {
    // Without a descriptor there is no file to name, nothing to answer and nothing to close.
    if (event.fd < 0) return;
    const bool ours = event.pid == self;
    FileEvent file;
    // Decoyd's own events skip the lookups but not the steps below: its descriptor must still be
    // closed and its open still answered.
    if (!ours) {
      file.path = LinkTarget("/proc/self/fd/" + std::to_string(event.fd));
      file.pid = event.pid;
      file.executable = executables.Of(event.pid);
    }
    if (event.mask & FAN_OPEN_PERM) {
      // The order matters: decoyd's own opens and files without a readable path are allowed
      // without asking the handler. Each permission event needs an answer, since the opening
      // process waits until one is written.
      const bool allow = ours || file.path.empty() || handler.AllowOpen(file);
      const fanotify_response response{event.fd, static_cast<__u32>(allow ? FAN_ALLOW : FAN_DENY)};
      if (write(content, &response, sizeof response) != sizeof response) {
        std::fprintf(stderr, "decoyd: cannot answer a fanotify permission event: %s\n",
                     std::strerror(errno));
      }
    }
    // Closed only after the answer, because the response names the event by this descriptor's
    // number. Each event brings a new descriptor, so leaving one open would use up the process's
    // limit.
    close(event.fd);
    // Reported after the answer, so the opener does not wait for OnFileEvent.
    if (!ours && !file.path.empty()) Report(event.mask, file, handler);
  }

  // `record` is the whole record in the read buffer, at any alignment.
  void DispatchName(const fanotify_event_metadata& event, const char* record,
                    EventHandler& handler) {
    // This group gets no permission events, so decoyd's own can be dropped without an answer.
    if (event.pid == self) return;
    // The information records follow the metadata; metadata_len says where they start.
    const char* at = record + event.metadata_len;
    const char* end = record + event.event_len;
    while (at + sizeof(fanotify_event_info_header) <= end) {
      fanotify_event_info_header header;
      std::memcpy(&header, at, sizeof header);
      // A zero length would repeat the same record for ever.
      if (header.len == 0 || at + header.len > end) return;
      // The bytes before the handle's own data: 12 for the header and file system id, 8 for the
      // handle's length and type. With an 8-byte handle the name starts at 28, so a record of 36
      // leaves it 8 bytes: "a.txt", its NUL and padding.
      const size_t fixed = sizeof(fanotify_event_info_fid) + sizeof(file_handle);
      if (header.info_type == FAN_EVENT_INFO_TYPE_DFID_NAME && header.len > fixed) {
        __kernel_fsid_t fsid;
        std::memcpy(&fsid, at + offsetof(fanotify_event_info_fid, fsid), sizeof fsid);
        const char* handleAt = at + offsetof(fanotify_event_info_fid, handle);
        alignas(file_handle) char storage[sizeof(file_handle) + MAX_HANDLE_SZ];
        auto* handle = reinterpret_cast<file_handle*>(storage);
        std::memcpy(handle, handleAt, sizeof(file_handle));
        // Checked before the copy: the handle has to fit the storage and leave at least one byte
        // for the name, so nameRoom below cannot wrap.
        if (handle->handle_bytes > MAX_HANDLE_SZ || fixed + handle->handle_bytes >= header.len) {
          return;
        }
        std::memcpy(handle->f_handle, handleAt + sizeof(file_handle), handle->handle_bytes);
        const char* name = handleAt + sizeof(file_handle) + handle->handle_bytes;
        const size_t nameRoom = static_cast<size_t>(at + header.len - name);
        // strnlen stops at the NUL, which drops the padding, and at nameRoom if there is no NUL.
        const std::string entry(name, strnlen(name, nameRoom));
        const auto folder = folders.find(FolderIdentity(fsid, *handle));
        if (folder != folders.end() && !entry.empty()) {
          FileEvent file;
          file.path = EntryPath(folder->second, entry);
          file.pid = event.pid;
          file.executable = executables.Of(event.pid);
          Report(event.mask, file, handler);
        }
      }
      at += header.len;
    }
  }

  int content;
  int names;
  bool block;
  pid_t self;
  std::map<std::string, std::string> folders;
  ExecutableCache executables;
};

}  // namespace

std::unique_ptr<EventSource> CreateFanotifySource(bool block, std::string& error) {
  const unsigned int eventFlags = O_RDONLY | O_LARGEFILE | O_CLOEXEC;
  // Permission events need FAN_CLASS_CONTENT; plain notification is enough otherwise. `eventFlags`
  // are the flags the kernel opens each event's descriptor with, so those are read-only and not
  // inherited across an exec.
  const int content = fanotify_init(
      (block ? FAN_CLASS_CONTENT : FAN_CLASS_NOTIF) | FAN_CLOEXEC | FAN_NONBLOCK, eventFlags);
  if (content < 0) {
    error = std::string("fanotify is not available: ") + std::strerror(errno) +
            (errno == EPERM ? " (it needs root or CAP_SYS_ADMIN)" : "");
    return nullptr;
  }
  const int names = fanotify_init(
      FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC | FAN_NONBLOCK, eventFlags);
  if (names < 0) {
    error = std::string("fanotify cannot report names of deleted and renamed files: ") +
            std::strerror(errno) + " (it needs Linux 5.9 or later)";
    // No source owns `content` yet, so it is closed by hand here; once constructed, the source
    // closes both.
    close(content);
    return nullptr;
  }
  return std::make_unique<FanotifySource>(content, names, block);
}

}  // namespace Decoyd
