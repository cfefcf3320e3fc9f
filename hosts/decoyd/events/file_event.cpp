/*
 * Joins and splits native paths, and translates a FileOperation into the module's event kind, an
 * action name and an event type. The functions share no state and can be called in any order. The
 * three switches have no default case, so a compiler that warns about unhandled enum values can
 * point to a missing operation; the value returned after each switch treats a number outside the
 * enum like kOpen.
 */
#include "hosts/decoyd/events/file_event.h"

#include "qmt/event_record.h"

namespace Decoyd {

using namespace QMT::Module;

std::string EntryPath(const std::string& folder, std::string_view name) {
  // The root already ends in a slash, so it is emptied first: "/" and "a" give "/a", not "//a".
  std::string path = folder == "/" ? std::string() : folder;
  path += '/';
  path += name;
  return path;
}

std::string_view DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  // In "/a" the slash is at 0 and a cut there would leave nothing, so the root is returned;
  // "/srv/a" has it at 4 and gives "/srv".
  return slash == 0 ? std::string_view("/") : std::string_view(path).substr(0, slash);
}

uint32_t EventKindOf(FileOperation operation) {
  switch (operation) {
    case FileOperation::kOpen:
      return kEventKind38;
    case FileOperation::kRead:
      return kEventKind39;
    case FileOperation::kWrite:
      return kEventKind40;
    case FileOperation::kCloseWrite:
      return kEventKind41;
    case FileOperation::kAttributes:
      return kEventKind45;
    case FileOperation::kDelete:
      return kEventKind42;
    case FileOperation::kRenameFrom:
      return kEventKind46;
    case FileOperation::kRenameTo:
      return kEventKind47;
    case FileOperation::kCreateBeside:
      return kEventKind52;
  }
  return kEventKind38;
}

std::string_view ActionName(FileOperation operation) {
  switch (operation) {
    case FileOperation::kOpen:
      return "open";
    case FileOperation::kRead:
      return "read";
    case FileOperation::kWrite:
      return "write";
    case FileOperation::kCloseWrite:
      return "close-write";
    case FileOperation::kAttributes:
      return "attributes";
    case FileOperation::kDelete:
      return "delete";
    case FileOperation::kRenameFrom:
      return "rename";
    case FileOperation::kRenameTo:
      return "replace";
    case FileOperation::kCreateBeside:
      return "create-beside";
  }
  return "open";
}

std::string_view EventTypeOf(FileOperation operation) {
  switch (operation) {
    case FileOperation::kOpen:
    case FileOperation::kRead:
      return "access";
    case FileOperation::kDelete:
      return "deletion";
    case FileOperation::kCreateBeside:
      return "creation";
    case FileOperation::kRenameFrom:
    case FileOperation::kRenameTo:
    case FileOperation::kWrite:
    case FileOperation::kCloseWrite:
    case FileOperation::kAttributes:
      return "change";
  }
  return "access";
}

}  // namespace Decoyd
