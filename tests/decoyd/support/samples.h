// Sample values the unit tests of decoyd's alerts and events share: an
// alert of a touch, and every file operation decoyd reports.
#pragma once

#include <sys/types.h>

#include <string>

#include "hosts/decoyd/alerts/alert.h"
#include "hosts/decoyd/events/file_event.h"

namespace Decoyd {

inline constexpr FileOperation kEveryOperation[] = {
    FileOperation::kOpen,       FileOperation::kRead,       FileOperation::kWrite,
    FileOperation::kCloseWrite, FileOperation::kAttributes, FileOperation::kDelete,
    FileOperation::kRenameFrom, FileOperation::kRenameTo};

inline Alert TouchBy(pid_t pid, FileOperation operation, const std::string& path = "/d/decoy.txt") {
  Alert alert;
  alert.event.path = path;
  alert.event.pid = pid;
  alert.event.operation = operation;
  alert.kind = EventKindOf(operation);
  alert.source = "fanotify";
  return alert;
}

}  // namespace Decoyd
