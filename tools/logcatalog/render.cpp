/*
 * Turns a binary log record into one line of text. RenderRecord writes the level letter, then
 * looks the three ids up in the sorted catalog and prints the names found there, or the raw ids
 * when the lookup returns null. The arguments follow, each formatted according to its type tag.
 */
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <tuple>

#include "korvane/escaped_text.h"
#include "korvane/log_catalog.h"

namespace Korvane::Log {
namespace {

char LevelLetter(uint32_t level) {
  switch (level) {
    case kInfo:
      return 'I';
    case kWarning:
      return 'W';
    case kError:
      return 'E';
    default:
      return '?';
  }
}

std::string RenderArg(const Arg& arg) {
  char text[32];
  switch (arg.type) {
    case ArgType::kInt:
      std::snprintf(text, sizeof text, "%" PRId64, arg.i);
      return text;
    case ArgType::kUInt:
      std::snprintf(text, sizeof text, "%" PRIu64, arg.u);
      return text;
    // The null test must come first, since a string view cannot be built from a null pointer. The
    // missing quotes tell a null from the text "(null)".
    case ArgType::kString:
      // Paths and names come from users: printed escaped.
      return arg.s == nullptr ? "(null)" : '"' + Text::Escaped(arg.s) + '"';
    case ArgType::kPointer:
      std::snprintf(text, sizeof text, "%p", arg.p);
      return text;
  }
  return "?";
}

}  // namespace

const CatalogEntry* FindCatalogEntry(uint32_t fileId, uint32_t funcId, uint32_t msgId) {
  const auto key = std::make_tuple(fileId, funcId, msgId);
  const CatalogEntry* end = kCatalog + kCatalogSize;
  const CatalogEntry* found =
      std::lower_bound(kCatalog, end, key, [](const CatalogEntry& entry, const auto& wanted) {
        return std::make_tuple(entry.fileId, entry.funcId, entry.msgId) < wanted;
      });
  // The search yields the first entry not below the key, which may be a larger one or the end, so
  // end is ruled out before the ids are compared.
  if (found == end || std::make_tuple(found->fileId, found->funcId, found->msgId) != key) {
    return nullptr;
  }
  return found;
}

std::string RenderRecord(const Record& record) {
  std::string line(1, LevelLetter(record.level));
  line += ' ';
  if (const CatalogEntry* entry = FindCatalogEntry(record.fileId, record.funcId, record.msgId)) {
    line += entry->file;
    line += ':';
    line += entry->function;
    line += ": ";
    line += entry->description;
  } else {
    char ids[64];
    std::snprintf(ids, sizeof ids, "file %08x function %08x message %08x line %u", record.fileId,
                  record.funcId, record.msgId, record.line);
    line += ids;
  }
  for (uint32_t i = 0; i < record.argCount; ++i) {
    // Arguments 3 and "a" give [3, "a"]; with none, no brackets appear.
    line += i == 0 ? " [" : ", ";
    line += RenderArg(record.args[i]);
    if (i + 1 == record.argCount) line += ']';
  }
  return line;
}

}  // namespace Korvane::Log
