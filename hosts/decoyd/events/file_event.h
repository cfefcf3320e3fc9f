// FileEvent: one file operation seen by a kernel event source, in the
// platform's terms, before it becomes an event record for the module.
//
// FileOperation lists what decoyd watches; each maps to one event kind of
// the module (doc/events.md gives the table). A plain value.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "hosts/decoyd/base/descriptor.h"
#include "hosts/decoyd/events/process_details.h"
#include "hosts/decoyd/events/process_facts.h"

namespace Decoyd {

enum class FileOperation : uint8_t {
  kOpen,
  kRead,
  kWrite,
  kCloseWrite,
  kAttributes,
  kDelete,
  kRenameFrom,  // the file was renamed away from this path
  kRenameTo,    // another file was renamed onto this path
  // A file named after the decoy (its name and a suffix) was made in its
  // folder: what an encryptor writes beside each file it reads.
  kCreateBeside,
};

struct FileEvent {
  FileOperation operation = FileOperation::kOpen;
  std::string path;  // native, absolute, as the decoy was registered
  // Where the kernel saw it, when that differs (for kCreateBeside, the new
  // file's path); else empty.
  std::string realPath;
  pid_t pid = 0;  // 0 when the source does not know the process
  // Tells apart processes that had the same pid one after the other (the
  // pidfd's inode, unique per process, where the kernel offers it); 0 when
  // unknown.
  uint64_t processIdentity = 0;
  // The pidfd the kernel delivered with the event: the process that caused
  // it, whatever its pid number names later. Null when the source has none.
  std::shared_ptr<const Descriptor> pidfd;
  std::string executable;  // empty when unknown
  // True only when `executable` is known to belong to the process `pid`
  // that caused the event (not to a later process that reused the pid).
  bool executableConfirmed = false;
  ProcessDetails process;  // read when the event was read; known false when not
  // What the exclusions and the response read of the process, from the same
  // pidfd-checked /proc folder; empty when it could not be read.
  std::optional<ProcessFacts> facts;
};

// The native path of the entry `name` in the watched folder `folder`.
std::string EntryPath(const std::string& folder, std::string_view name);
// The folder holding the entry at the native path `path` ("/" for an entry
// of the root); empty for a path without a slash. Views `path`.
std::string_view DirectoryOf(const std::string& path);

// The module's event kind for an operation.
uint32_t EventKindOf(FileOperation operation);
// The operation's name as alerts give it in event.action ("open", "read", ...).
std::string_view ActionName(FileOperation operation);
// The alert's event.type: "access", "change" (writes, attributes, renames),
// "creation" (a file made beside the decoy) or "deletion".
std::string_view EventTypeOf(FileOperation operation);

}  // namespace Decoyd
