// The log catalog: what each log record's ids stand for, for hosts that
// print diagnostics. Generated at build time from the sources' KLOG calls by
// tools/logcatalog/gen_log_catalog.py and linked into hosts and tests only
// (the module never carries it).
//
// Thread safety: read-only data; every function may be called concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "qmt/log.h"

namespace Korvane::Log {

struct CatalogEntry {
  uint32_t fileId;
  uint32_t funcId;
  uint32_t msgId;
  uint32_t level;
  uint32_t line;
  const char* file;         // relative to the source root, e.g. "module/decoy_module.cpp"
  const char* function;     // the function's simple name
  const char* description;  // the short text written at the log call
};

// Entries sorted by (fileId, funcId, msgId), ended by an all-zero entry.
extern const CatalogEntry kCatalog[];
extern const size_t kCatalogSize;

// The entry for a record's ids, or null when the catalog has none.
const CatalogEntry* FindCatalogEntry(uint32_t fileId, uint32_t funcId, uint32_t msgId);

// One readable line: "E module/decoy_module.cpp:Attach: host services are
// null" followed by the arguments; unknown ids are printed as numbers, text
// arguments in quotes, escaped as "korvane/escaped_text.h" says, so that no
// byte of a user's path reaches a terminal unescaped.
std::string RenderRecord(const Record& record);

}  // namespace Korvane::Log
