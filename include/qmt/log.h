// Diagnostics of the module and the framework, as plain C data.
//
// Every diagnostic is one record: level, module number, three 32-bit ids that
// name the source file, the function and the message, the source line, a
// second per-message id, and a few tagged arguments. No text is logged except
// the arguments; a host turns a record into a readable line with the log
// catalog (see `korvane/log_catalog.h`).
//
// A host installs `fnLogCallback` before it calls `Init` and clears it after
// `Uninit`. Records are only built while a callback is installed. The callback
// may be called from any thread that calls into the module, concurrently; the
// record and its arguments are valid only during the call.
#pragma once

#include <atomic>
#include <cstdint>

#include "qmt/export.h"

namespace Korvane::Log {

enum Level : uint32_t { kInfo = 1, kWarning = 3, kError = 5 };

enum class ArgType : uint32_t { kInt = 1, kUInt = 2, kString = 3, kPointer = 4 };

struct Arg {
  ArgType type;
  union {
    int64_t i;
    uint64_t u;
    const char* s;  // may be null
    const void* p;
  };
};

struct Record {
  uint32_t level;
  uint32_t module;
  uint32_t fileId;
  uint32_t funcId;
  uint32_t msgId;
  uint32_t line;
  uint32_t id2;
  uint32_t argCount;
  const Arg* args;
};

using Callback = void (*)(const Record* record);

// The installed callback, or null. Loaded with relaxed order on every log call.
extern QMT_API std::atomic<Callback> fnLogCallback;

}  // namespace Korvane::Log
