// The fanotify event source. Two groups: one marks the decoy files for
// opens (as permission requests), reads, writes and closes after writing,
// reported with a descriptor of the file; the other marks
// the decoy files for attribute changes and their folders for deletions,
// renames and the folder's own rename, reported by file handle and entry
// name, which fanotify only offers to groups that identify files by handle.
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <unordered_map>

#include "hosts/decoyd/base/descriptor.h"
#include "hosts/decoyd/base/diagnostics.h"
#include "hosts/decoyd/base/file_io.h"
#include "hosts/decoyd/events/event_source.h"
#include "hosts/decoyd/events/fanotify_records.h"
#include "hosts/decoyd/events/process_cache.h"
#include "hosts/decoyd/events/process_folder.h"

namespace Decoyd {
namespace {

// Opens of decoys are always permission requests, answered at once unless
// blocking: the process waits for the answer, so its executable is read
// while it certainly lives, however short its life.
constexpr uint64_t kContentMask = FAN_OPEN_PERM | FAN_ACCESS | FAN_MODIFY | FAN_CLOSE_WRITE;
constexpr uint64_t kDecoyNameMask = FAN_ATTRIB;
// What WatchNewFiles asks of the folders' files until Watch: the content
// events without permission requests, so that nothing waits meanwhile.
constexpr uint64_t kNewFileMask =
    FAN_OPEN | FAN_ACCESS | FAN_MODIFY | FAN_CLOSE_WRITE | FAN_EVENT_ON_CHILD;
constexpr uint64_t kFolderMask =
    FAN_CREATE | FAN_DELETE | FAN_MOVED_FROM | FAN_MOVED_TO | FAN_MOVE_SELF | FAN_ONDIR;

// The bytes of events read from one group at a time (a few hundred events):
// the bound on how long one group, however flooded, holds up the other.
constexpr size_t kBatchBytes = 16 * 1024;

// Each fanotify bit decoyd reports, in the order one record's bits (merged
// by the kernel) are reported.
constexpr struct {
  uint64_t bit;
  FileOperation operation;
} kOperations[] = {
    {FAN_OPEN, FileOperation::kOpen},  // of a file in a folder WatchNewFiles marked
    {FAN_ACCESS, FileOperation::kRead},
    {FAN_MODIFY, FileOperation::kWrite},
    {FAN_CLOSE_WRITE, FileOperation::kCloseWrite},
    {FAN_ATTRIB, FileOperation::kAttributes},
    {FAN_MOVED_FROM, FileOperation::kRenameFrom},
    {FAN_MOVED_TO, FileOperation::kRenameTo},
    {FAN_DELETE, FileOperation::kDelete},
    {FAN_CREATE, FileOperation::kCreateBeside},
};

// The identity of the object at `path` (following a final symlink when
// `follow`), as HandleIdentity gives it; empty when it cannot be learnt.
std::string IdentityOf(const std::string& path, bool follow) {
  struct statfs fileSystem {};
  alignas(file_handle) char storage[sizeof(file_handle) + MAX_HANDLE_SZ];
  auto* handle = reinterpret_cast<file_handle*>(storage);
  handle->handle_bytes = MAX_HANDLE_SZ;
  int mountId = 0;
  if (statfs(path.c_str(), &fileSystem) != 0 ||
      name_to_handle_at(AT_FDCWD, path.c_str(), handle, &mountId, follow ? AT_SYMLINK_FOLLOW : 0) !=
          0) {
    return {};
  }
  __kernel_fsid_t fsid;
  static_assert(sizeof fsid == sizeof fileSystem.f_fsid);
  std::memcpy(&fsid, &fileSystem.f_fsid, sizeof fsid);
  std::string identity;
  HandleIdentity(fsid, *handle, identity);
  return identity;
}

// The first group whose flags the kernel accepts, trying `optional` flags
// (most wanted first) on top of `required`, dropping one at a time.
int CreateGroup(unsigned int required, std::initializer_list<unsigned int> optional) {
  const unsigned int eventFlags = O_RDONLY | O_LARGEFILE | O_CLOEXEC;
  unsigned int accepted = required;
  for (unsigned int flag : optional) accepted |= flag;
  for (unsigned int flag : optional) {
    const int group = fanotify_init(accepted, eventFlags);
    if (group >= 0 || (errno != EINVAL && errno != EPERM)) return group;
    accepted &= ~flag;
  }
  return fanotify_init(accepted, eventFlags);
}

// What an event's descriptor is: the file and its link count, and the
// mount it was opened through.
struct OpenedFile {
  dev_t device = 0;
  ino_t inode = 0;
  nlink_t links = 0;
  uint64_t mount = 0;  // 0 where the kernel does not say
  bool operator==(const OpenedFile&) const = default;
};

// One look at `descriptor`, as fstat with the mount's id; false when it fails.
bool StatusOf(int descriptor, OpenedFile& file) {
  struct statx status {};
  if (statx(descriptor, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT,
            STATX_INO | STATX_NLINK | STATX_MNT_ID, &status) != 0) {
    return false;
  }
  file.device = makedev(status.stx_dev_major, status.stx_dev_minor);
  file.inode = status.stx_ino;
  file.links = status.stx_nlink;
  file.mount = (status.stx_mask & STATX_MNT_ID) ? status.stx_mnt_id : 0;
  return true;
}

// Descriptors of a batch's events (their files and pidfds), closed once the
// batch's alerts are out: closing a pidfd or an event's file costs more than
// reading either, and nobody waits for it.
struct SpentDescriptors {
  std::vector<Descriptor> owned;
  std::vector<std::shared_ptr<const Descriptor>> shared;
  void Close() {
    owned.clear();
    shared.clear();
  }
};

// What the extra records of one event say, with the pidfd owned: closed
// with the batch (see Spend), unless an event reported shares it (Pidfd),
// so that an event decoyd does not report costs no allocation.
class EventInfo {
 public:
  explicit EventInfo(const EventRecords& read) : records(read), owned(read.pidfd) {}

  const EventRecords& records;
  // The pidfd's number; -1 when the kernel gave none.
  int PidfdNumber() const {
    if (shared) return shared->Get();
    return owned.Valid() ? owned.Get() : -1;
  }
  // The pidfd, shared with the events made of this one (closed when the
  // last is gone); null when the kernel gave none.
  std::shared_ptr<const Descriptor> Pidfd() {
    if (!shared && owned.Valid()) shared = std::make_shared<const Descriptor>(owned.Release());
    return shared;
  }
  // Hands this event's hold on the pidfd to `spent`, to be let go later.
  void Spend(SpentDescriptors& spent) {
    if (owned.Valid()) spent.owned.push_back(std::move(owned));
    if (shared) spent.shared.push_back(std::move(shared));
  }

 private:
  Descriptor owned;
  std::shared_ptr<const Descriptor> shared;
};

// A pidfd of process `pid`, opened here; null when it cannot be.
std::shared_ptr<const Descriptor> OpenPidfd(pid_t pid) {
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  return pidfd < 0 ? nullptr : std::make_shared<const Descriptor>(pidfd);
}

// Who caused an event, learnt through the process's /proc folder and kept
// per process identity (see ProcessCache), so that the touches of one
// process read /proc once, not once per event.
//
// A process that waits for a permission answer cannot have ended, so the
// folder opened then is its own, and everything read through it later is
// too (or fails, once the process has ended): the answer may go out between
// the two steps. Otherwise the event's pidfd is asked after the reads
// whether the process still lives, so that nothing read from a reused pid is
// ever taken. A folder so proved is kept for the process's later touches:
// its identity is then learnt inside it, and needs no such question. A
// process that has ended by the time its read or write is read
// is named by what was learnt at the latest open of a decoy by its pid: the
// kernel queues events in order, so a later process given the same pid
// would have had to open the decoy (and be learnt again) before its own
// reads come.
class ProcessLearner {
 public:
  struct Learning {
    std::shared_ptr<const ProcessFolder> folder;
    ProcessIdentity identity;
    int pidfd = -1;
    bool waiting = false;     // the folder was opened while the process waited
    bool kept = false;        // the folder was kept from an earlier proof
    bool identified = false;  // `identity` is known
    // The cache's record of the process, when it held one: applied after
    // the answer (nothing changes the cache in between).
    const ProcessRecord* cached = nullptr;
    ProcessRecord record;  // what was read so far, when not cached
    // Its user ids and parent, once read (of the pidfd, or of the folder).
    std::optional<ProcessIds> ids;
  };

  // The first step, before a permission request may be answered: learns the
  // identity (in the folder kept for the process, or in its folder opened
  // now) and finds its whole record in the cache (taken by Finish); for a
  // process not known yet, when it waits, reads what names it.
  Learning Begin(pid_t pid, int pidfd, bool waiting, FileEvent& file) {
    Learning learning;
    learning.pidfd = pidfd;
    learning.waiting = waiting;
    file.pid = pid;
    const uint64_t pidfdInode = PidfdInode(pidfd);
    file.processIdentity = pidfdInode;
    if (pidfdInode != 0 && PidfdInodesAreUnique()) learning.folder = cache.FolderOf(pidfdInode);
    if (learning.folder) {
      learning.identified = LearnIdentity(*learning.folder, pidfdInode, learning.identity);
      learning.kept = learning.identified;
      // Its process has ended: what its pid names now is asked afresh.
      if (!learning.kept) cache.ForgetFolder(pidfdInode);
    }
    if (!learning.kept) {
      learning.folder = std::make_shared<const ProcessFolder>(pid);
      learning.identified = LearnIdentity(*learning.folder, pidfdInode, learning.identity);
    }
    if (learning.identified) {
      if (const ProcessRecord* known = cache.Find(learning.identity)) {
        learning.cached = known;
        return learning;
      }
    }
    if (waiting) {
      // Who it is, before the answer lets a short-lived process end: its
      // executable, user and parent; its arguments and the rest are read
      // after (a process that ends at once is named without them).
      learning.record.executable = learning.folder->Executable();
      learning.ids = ReadProcessIds(*learning.folder, pidfd);
      if (learning.ids) ApplyProcessIds(*learning.ids, learning.record.details);
      Apply(learning.record, file);
    }
    return learning;
  }

  // The second step: reads what the cache did not hold, takes it only when
  // the folder is proved to be the process's, and remembers it.
  void Finish(Learning& learning, bool useOpens, FileEvent& file) {
    ProcessRecord& record = learning.record;
    bool whole = false;  // everything of the process was read
    if (!learning.cached) {
      const ProcessFolder& folder = *learning.folder;
      if (record.executable.empty()) record.executable = folder.Executable();
      if (!learning.ids) {
        learning.ids = ReadProcessIds(folder, learning.pidfd);
        if (learning.ids) ApplyProcessIds(*learning.ids, record.details);
      }
      const bool arguments = record.details.known && ReadProcessArguments(folder, record.details);
      ProcessFacts facts;
      if (learning.ids && ReadProcessFacts(folder, *learning.ids, facts)) {
        record.facts = std::move(facts);
      }
      whole = arguments && record.facts;
    }
    const bool proved =
        learning.waiting || learning.kept || (learning.pidfd >= 0 && ProcessLives(learning.pidfd));
    if (proved && learning.identified && !learning.kept && PidfdInodesAreUnique()) {
      cache.KeepFolder(learning.identity.pidfdInode, learning.folder);
    }
    if (proved && (learning.cached || !record.executable.empty())) {
      if (learning.cached) {
        Apply(*learning.cached, file);
      } else {
        Apply(record, file);
        // Only a whole record is kept: one cut short by the end of the
        // process would name it as less than it was.
        if (learning.identified && whole) {
          cache.Keep(learning.identity, std::move(record));
        }
      }
      file.executableConfirmed = true;
      if (learning.waiting && learning.identified) RememberOpen(file.pid, learning.identity);
      return;
    }
    file.executable.clear();
    file.process = ProcessDetails();
    file.facts.reset();
    if (!useOpens) return;
    const auto opened = atOpen.find(file.pid);
    if (opened == atOpen.end()) return;
    const ProcessRecord* known = cache.Find(opened->second);
    if (known == nullptr) return;
    Apply(*known, file);
    file.executableConfirmed = true;
    if (file.processIdentity == 0) file.processIdentity = opened->second.pidfdInode;
  }

 private:
  static void Apply(const ProcessRecord& record, FileEvent& file) {
    file.executable = record.executable;
    file.process = record.details;
    file.facts = record.facts;
  }
  void RememberOpen(pid_t pid, const ProcessIdentity& identity) {
    if (atOpen.size() >= kMaxOpeners) atOpen.clear();
    atOpen[pid] = identity;
  }

  // Each record holds at most kMaxArgumentBytes of arguments; the byte
  // bound keeps the whole cache to a few megabytes under any number of
  // processes.
  static constexpr size_t kMaxRecords = 16384;
  static constexpr size_t kMaxRecordBytes = 8 * 1024 * 1024;
  static constexpr size_t kMaxOpeners = 16384;
  // Each kept folder is an open descriptor: enough for the processes
  // touching decoys at one time, far below any descriptor limit.
  static constexpr size_t kMaxFolders = 256;
  ProcessCache cache{kMaxRecords, kMaxRecordBytes, kMaxFolders};
  std::unordered_map<pid_t, ProcessIdentity> atOpen;  // pid -> its latest opener
};

class FanotifySource final : public EventSource {
 public:
  FanotifySource(int contentGroup, int namesGroup, OpenAnswer openAnswer)
      : contentOwned(contentGroup),
        namesOwned(namesGroup),
        content(contentGroup),
        names(namesGroup),
        answer(openAnswer),
        self(getpid()) {}

  const char* Name() const override { return "fanotify"; }
  bool KnowsProcess() const override { return true; }

  bool Watch(const DecoyTable& watched, std::vector<SkippedFolder>& skippedFolders,
             std::string& error) override {
    table = &watched;
    skippedFolders.clear();
    for (size_t i = 0; i < watched.Folders().size(); ++i) {
      const std::string reason = WatchFolder(watched.Folders()[i], i);
      if (!reason.empty()) skippedFolders.push_back({watched.Folders()[i].nativePath, reason});
    }
    // The decoys are marked: the folders' files need not be any more, and
    // folders without decoys need no marks at all.
    for (const std::string& folder : newFileFolders) {
      fanotify_mark(content, FAN_MARK_REMOVE | FAN_MARK_ONLYDIR, kNewFileMask, AT_FDCWD,
                    folder.c_str());
      const bool inTable =
          std::any_of(watched.Folders().begin(), watched.Folders().end(),
                      [&folder](const WatchedFolder& entry) { return entry.nativePath == folder; });
      const bool skipped =
          std::any_of(skippedFolders.begin(), skippedFolders.end(),
                      [&folder](const SkippedFolder& entry) { return entry.path == folder; });
      if (!inTable || skipped) {
        fanotify_mark(names, FAN_MARK_REMOVE | FAN_MARK_ONLYDIR, kFolderMask, AT_FDCWD,
                      folder.c_str());
      }
    }
    newFileFolders.clear();
    if (!watched.Folders().empty() && skippedFolders.size() == watched.Folders().size()) {
      error = "cannot watch any folder with fanotify: " + skippedFolders.back().reason;
      return false;
    }
    return true;
  }

  void WatchNewFiles(const std::vector<std::string>& plantedFolders) override {
    for (const std::string& folder : plantedFolders) {
      if (fanotify_mark(content, FAN_MARK_ADD | FAN_MARK_ONLYDIR, kNewFileMask, AT_FDCWD,
                        folder.c_str()) != 0) {
        continue;
      }
      // Deletions and renamings too, for a decoy gone before Watch.
      fanotify_mark(names, FAN_MARK_ADD | FAN_MARK_ONLYDIR, kFolderMask, AT_FDCWD, folder.c_str());
      newFileFolders.push_back(folder);
    }
  }

  std::vector<int> Descriptors() const override { return {content, names}; }

  void Drain(int descriptor, EventHandler& handler) override {
    DispatchBatch(descriptor, handler);
    handler.OnDrained();
    spent.Close();
  }

 private:
  // One read per call: what one buffer holds is the most one group gets
  // before the caller looks at the other group and its stop signals again.
  void DispatchBatch(int descriptor, EventHandler& handler) {
    alignas(fanotify_event_metadata) char buffer[kBatchBytes];
    const ssize_t length = read(descriptor, buffer, sizeof buffer);
    // Records with names have any length, so the ones after them are not
    // aligned: each is copied out before its fields are read.
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(fanotify_event_metadata)) <= length;) {
      fanotify_event_metadata event;
      std::memcpy(&event, buffer + at, sizeof event);
      if (event.event_len < sizeof event || at + event.event_len > length) return;
      if (event.vers != FANOTIFY_METADATA_VERSION) {
        Diagnose(Priority::kNotice, "fanotify reports an unknown record version");
        return;
      }
      ReadEventRecords(event, buffer + at, records);
      EventInfo info(records);
      if (event.mask & FAN_Q_OVERFLOW) {
        handler.OnOverflow();
      } else if (descriptor == content) {
        DispatchContent(event, info, handler);
      } else {
        DispatchName(event, info, handler);
      }
      if (event.fd >= 0) spent.owned.emplace_back(event.fd);
      info.Spend(spent);
      at += event.event_len;
    }
  }

  // Why the folder and its decoys cannot be watched; empty when they are
  // (as folder number `index`). A folder only partly marked is unmarked.
  std::string WatchFolder(const WatchedFolder& folder, size_t index) {
    const std::string identity = IdentityOf(folder.nativePath, true);
    if (identity.empty()) return std::string("it cannot be identified: ") + std::strerror(errno);
    if (fanotify_mark(names, FAN_MARK_ADD | FAN_MARK_ONLYDIR, kFolderMask, AT_FDCWD,
                      folder.nativePath.c_str()) != 0) {
      return std::strerror(errno);
    }
    std::vector<std::pair<std::string, size_t>> marked;
    for (size_t decoy : folder.decoys) {
      // A decoy known by name only is found by its folder's entry events.
      if (!table->Decoys()[decoy].onDisk) continue;
      const std::string& path = table->Decoys()[decoy].nativePath;
      const bool contentMarked = fanotify_mark(content, FAN_MARK_ADD | FAN_MARK_DONT_FOLLOW,
                                               kContentMask, AT_FDCWD, path.c_str()) == 0;
      const std::string decoyIdentity = IdentityOf(path, false);
      if (!contentMarked ||
          fanotify_mark(names, FAN_MARK_ADD | FAN_MARK_DONT_FOLLOW, kDecoyNameMask, AT_FDCWD,
                        path.c_str()) != 0 ||
          decoyIdentity.empty()) {
        const std::string reason = path + ": " + std::strerror(errno);
        if (contentMarked) Unmark(content, kContentMask, path);
        for (const auto& entry : marked) {
          Unmark(content, kContentMask, table->Decoys()[entry.second].nativePath);
          Unmark(names, kDecoyNameMask, table->Decoys()[entry.second].nativePath);
        }
        fanotify_mark(names, FAN_MARK_REMOVE | FAN_MARK_ONLYDIR, kFolderMask, AT_FDCWD,
                      folder.nativePath.c_str());
        return reason;
      }
      marked.emplace_back(decoyIdentity, decoy);
    }
    for (auto& [decoyIdentity, decoy] : marked) decoys[std::move(decoyIdentity)] = decoy;
    folders[identity] = index;
    return {};
  }

  static void Unmark(int group, uint64_t mask, const std::string& path) {
    fanotify_mark(group, FAN_MARK_REMOVE | FAN_MARK_DONT_FOLLOW, mask, AT_FDCWD, path.c_str());
  }

  void Report(uint64_t mask, FileEvent& file, EventHandler& handler) const {
    for (const auto& entry : kOperations) {
      if ((mask & entry.bit) == 0) continue;
      file.operation = entry.operation;
      handler.OnTouch(file, false);
    }
  }

  void Answer(const fanotify_event_metadata& event, bool allow) const {
    const fanotify_response response{event.fd, static_cast<__u32>(allow ? FAN_ALLOW : FAN_DENY)};
    if (write(content, &response, sizeof response) != sizeof response) {
      Diagnose(Priority::kNotice,
               std::string("cannot answer a fanotify permission event: ") + std::strerror(errno));
    }
  }

  void DispatchContent(const fanotify_event_metadata& event, EventInfo& info,
                       EventHandler& handler) {
    if (event.fd < 0) return;
    const bool asks = (event.mask & FAN_OPEN_PERM) != 0;
    OpenedFile status;
    const std::optional<size_t> decoy = event.pid == self || !StatusOf(event.fd, status)
                                            ? std::nullopt
                                            : table->Find(status.device, status.inode);
    if (!decoy) {
      if (asks) Answer(event, true);
      return;
    }
    FileEvent file;
    file.path = table->Decoys()[*decoy].nativePath;
    file.pidfd = info.Pidfd();
    // Without a pidfd from the kernel, one opened while the process waits
    // is certainly its own.
    if (!file.pidfd && asks) file.pidfd = OpenPidfd(event.pid);
    ProcessLearner::Learning learning =
        processes.Begin(event.pid, file.pidfd ? file.pidfd->Get() : -1, asks, file);
    const bool answerNow = asks && answer == OpenAnswer::kOnceIdentified;
    if (answerNow) Answer(event, true);
    processes.Finish(learning, true, file);
    if (MayHaveAnotherPath(file.path, status)) {
      const std::string real = ReadLink(ownDescriptors.Get(), std::to_string(event.fd));
      if (real != file.path) file.realPath = real;
      if (real == file.path && status.links == 1) {
        // Paths of decoys no longer in the table go too, now and then.
        if (seenAtTheirPath.size() > 2 * table->Decoys().size()) seenAtTheirPath.clear();
        seenAtTheirPath[file.path] = status;
      }
    }
    if (asks) {
      const bool block = answer == OpenAnswer::kByHandler;
      file.operation = FileOperation::kOpen;
      const TouchDecision decision = handler.OnTouch(file, block);
      if (!answerNow) Answer(event, !block || decision != TouchDecision::kDeny);
    }
    Report(event.mask & ~FAN_OPEN_PERM, file, handler);
  }

  // Whether the file the event names, the decoy at `path` as `status` says,
  // may have been opened by another path than the decoy's: unless it has one
  // name and this very file was last seen at the decoy's own path (not
  // through a linked folder) through the same mount (not a bind mount or
  // another namespace's), with no rename or deletion since, seen or waiting
  // in the other group. Only then is the path the descriptor shows read.
  bool MayHaveAnotherPath(const std::string& path, const OpenedFile& status) const {
    if (status.links != 1) return true;
    const auto seen = seenAtTheirPath.find(path);
    int waiting = 0;
    return seen == seenAtTheirPath.end() || !(seen->second == status) ||
           ioctl(names, FIONREAD, &waiting) != 0 || waiting > 0;
  }

  void DispatchName(const fanotify_event_metadata& event, EventInfo& info, EventHandler& handler) {
    if (event.pid == self) return;
    const auto folder = folders.find(info.records.folder);
    const auto object = decoys.find(info.records.object);
    std::vector<size_t> touched;
    uint64_t mask = (event.mask & FAN_MOVE_SELF) ? FAN_MOVED_FROM : event.mask;
    std::string created;
    // A file named after a decoy is told; what else the kernel merged into
    // its record (its deletion) concerns that file alone. Any other
    // creation is no touch, but a record may hold it merged with the
    // deletion of a decoy at the same name, which is told as ever.
    const std::optional<size_t> named =
        (event.mask & FAN_CREATE) && !(event.mask & FAN_ONDIR) && folder != folders.end()
            ? table->FindNamedAfter(folder->second, info.records.name)
            : std::nullopt;
    if (!named) mask &= ~uint64_t{FAN_CREATE};
    // What is left may be only the mark that the entry is a folder.
    if ((mask & ~uint64_t{FAN_ONDIR}) == 0) return;
    if (named) {
      touched.push_back(*named);
      mask = FAN_CREATE;
      created = EntryPath(table->Folders()[folder->second].nativePath, info.records.name);
    } else if ((event.mask & FAN_MOVE_SELF) && (event.mask & FAN_ONDIR)) {
      // A folder holding decoys was renamed: each of its decoys moved, and
      // so did those of the folders below it, which name no event.
      const auto moved =
          folders.find(info.records.object.empty() ? info.records.folder : info.records.object);
      if (moved == folders.end()) return;
      seenAtTheirPath.clear();
      touched = table->Folders()[moved->second].decoys;
    } else if (object != decoys.end() && !(event.mask & FAN_MOVED_TO)) {
      touched.push_back(object->second);
    } else if (folder != folders.end()) {
      // Another file renamed onto a decoy's name, or a kernel that does not
      // name the entry's own handle.
      const std::optional<size_t> entry = table->FindEntry(folder->second, info.records.name);
      if (entry) touched.push_back(*entry);
    }
    for (size_t index : touched) {
      if (mask & (FAN_MOVED_FROM | FAN_MOVED_TO | FAN_DELETE)) {
        seenAtTheirPath.erase(table->Decoys()[index].nativePath);
      }
      FileEvent file;
      file.path = table->Decoys()[index].nativePath;
      file.realPath = created;
      // Renaming or deleting needs no open: only a live process is named.
      file.pidfd = info.Pidfd();
      ProcessLearner::Learning learning =
          processes.Begin(event.pid, info.PidfdNumber(), false, file);
      processes.Finish(learning, false, file);
      Report(mask, file, handler);
    }
  }

  // The two groups, owned; `content` and `names` are their numbers, for the
  // system calls.
  Descriptor contentOwned;
  Descriptor namesOwned;
  int content;
  int names;
  OpenAnswer answer;
  pid_t self;
  // /proc/self/fd, opened once: where each event's file was seen is read in
  // it without walking the whole path again.
  const Descriptor ownDescriptors{open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  ProcessLearner processes;
  const DecoyTable* table = nullptr;
  std::unordered_map<std::string, size_t> decoys;   // handle identity -> decoy
  std::unordered_map<std::string, size_t> folders;  // handle identity -> folder
  // Decoy path -> the file last opened at that very path (and the mount it
  // was opened through), not renamed, replaced or deleted since.
  std::unordered_map<std::string, OpenedFile> seenAtTheirPath;
  std::vector<std::string> newFileFolders;  // marked by WatchNewFiles until Watch
  // The records of the event being read, their room kept between events.
  EventRecords records;
  SpentDescriptors spent;  // of the batch being read; their room kept too
};

}  // namespace

std::unique_ptr<EventSource> CreateFanotifySource(OpenAnswer answer, std::string& error) {
  const unsigned int common = FAN_CLOEXEC | FAN_NONBLOCK;
  Descriptor content(CreateGroup(FAN_CLASS_CONTENT | common, {FAN_REPORT_PIDFD}));
  if (!content.Valid()) {
    error = std::string("fanotify is not available: ") + std::strerror(errno) +
            (errno == EPERM ? " (it needs root or CAP_SYS_ADMIN)" : "");
    return nullptr;
  }
  Descriptor names(CreateGroup(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | common,
                               {FAN_REPORT_PIDFD, FAN_REPORT_FID | FAN_REPORT_TARGET_FID}));
  if (!names.Valid()) {
    error = std::string("fanotify cannot report names of deleted and renamed files: ") +
            std::strerror(errno) + " (it needs Linux 5.9 or later)";
    return nullptr;
  }
  return std::make_unique<FanotifySource>(content.Release(), names.Release(), answer);
}

}  // namespace Decoyd
