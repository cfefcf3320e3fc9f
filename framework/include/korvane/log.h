// Writing diagnostics: `KLOG(level, "description", args...)`.
//
// The file, function and message ids are computed at compile time with
// FNV-1a 32-bit: the file id over the lower-cased source file name, the
// function id over the function's simple name as written, the message id over
// the description. The description itself is never logged: it exists for the
// log catalog, which a generator collects from the sources (tools/logcatalog).
// When no callback is installed a log call costs one relaxed atomic load.
//
// Arguments may be integers (signed or unsigned), C strings, `String`s (passed
// by their text) or pointers; they travel to the host as tagged plain values.
#pragma once

#include <cstdint>
#include <type_traits>

#include "qmt/log.h"

namespace Korvane::Log {

inline constexpr uint32_t kModuleNumber = 12;
inline constexpr uint32_t kFnvOffsetBasis = 0x811c9dc5u;
inline constexpr uint32_t kFnvPrime = 0x01000193u;

constexpr uint32_t Fnv1a(const char* text, bool lowerCase, uint32_t hash = kFnvOffsetBasis) {
  for (; *text != '\0'; ++text) {
    char c = *text;
    if (lowerCase && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    hash ^= static_cast<uint8_t>(c);
    hash *= kFnvPrime;
  }
  return hash;
}

// Any type with a `GetText()` member that answers a C string (the framework's
// String) is logged as its text.
template <typename T>
concept HasText = requires(const T& t) {
  { t.GetText() } -> std::convertible_to<const char*>;
};

template <typename T>
Arg MakeArg(const T& value) {
  Arg arg{};
  if constexpr (HasText<T>) {
    arg.type = ArgType::kString;
    arg.s = value.GetText();
  } else if constexpr (std::is_convertible_v<T, const char*>) {
    arg.type = ArgType::kString;
    arg.s = value;
  } else if constexpr (std::is_pointer_v<T>) {
    arg.type = ArgType::kPointer;
    arg.p = value;
  } else if constexpr (std::is_enum_v<T>) {
    arg.type = ArgType::kUInt;
    arg.u = static_cast<uint64_t>(value);
  } else if constexpr (std::is_same_v<T, bool>) {
    arg.type = ArgType::kUInt;
    arg.u = value ? 1 : 0;
  } else if constexpr (std::is_signed_v<T>) {
    arg.type = ArgType::kInt;
    arg.i = static_cast<int64_t>(value);
  } else {
    static_assert(std::is_unsigned_v<T>, "log arguments: integers, texts or pointers");
    arg.type = ArgType::kUInt;
    arg.u = static_cast<uint64_t>(value);
  }
  return arg;
}

// Builds the record and hands it to the installed callback; does nothing when
// none is installed.
template <typename... Args>
void WriteRelease(uint32_t level, uint32_t module, uint32_t fileId, uint32_t funcId, uint32_t msgId,
                  uint32_t line, uint32_t id2, const Args&... args) {
  Callback callback = fnLogCallback.load(std::memory_order_relaxed);
  if (callback == nullptr) return;
  const Arg packed[sizeof...(Args) + 1] = {MakeArg(args)..., Arg{}};
  const Record record{level, module, fileId, funcId,
                      msgId, line,   id2,    static_cast<uint32_t>(sizeof...(Args)),
                      packed};
  callback(&record);
}

}  // namespace Korvane::Log

#define KLOG(level, description, ...)                                                              \
  do {                                                                                             \
    if (::Korvane::Log::fnLogCallback.load(std::memory_order_relaxed) != nullptr) {                \
      constexpr uint32_t klogFileId = ::Korvane::Log::Fnv1a(__FILE_NAME__, true);                  \
      constexpr uint32_t klogFuncId = ::Korvane::Log::Fnv1a(__func__, false);                      \
      constexpr uint32_t klogMsgId = ::Korvane::Log::Fnv1a(description, false);                    \
      constexpr uint32_t klogId2 = ::Korvane::Log::Fnv1a(description, false, klogFuncId);          \
      ::Korvane::Log::WriteRelease((level), ::Korvane::Log::kModuleNumber, klogFileId, klogFuncId, \
                                   klogMsgId, __LINE__, klogId2 __VA_OPT__(, ) __VA_ARGS__);       \
    }                                                                                              \
  } while (0)

#define KLOG_INFO(description, ...) KLOG(::Korvane::Log::kInfo, description, __VA_ARGS__)
#define KLOG_WARNING(description, ...) KLOG(::Korvane::Log::kWarning, description, __VA_ARGS__)
#define KLOG_ERROR(description, ...) KLOG(::Korvane::Log::kError, description, __VA_ARGS__)
