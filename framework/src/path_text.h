// Helpers of the path texts shared by the portable path operations and the
// platform backends; not part of the framework's interface.
//
// Forms: `native` false reads the Windows form ('\' and '/' separate; roots
// "X:\", "X:", "${P}", a leading separator). `native` true reads a platform
// path: on POSIX only '/' separates and only a leading '/' is a root; on
// Windows a platform path is in the Windows form. Every function is pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "korvane/string.h"

namespace Korvane::OS::PathText {

#if defined(_WIN32)
inline constexpr bool kNativeIsWindowsForm = true;
inline constexpr char kNativeSeparator = '\\';
#else
inline constexpr bool kNativeIsWindowsForm = false;
inline constexpr char kNativeSeparator = '/';
#endif

inline constexpr char kDataFolderRoot[] = "${P}";

// The folder placeholders of patterns, as written; they match without regard
// to ASCII letter case. Every backend lists where they lead in this order.
inline constexpr const char* kPlaceholders[] = {
    "%USER%",    "%DOCUMENTS%", "%DOWNLOADS%", "%DESKTOP%",   "%PICTURES%",
    "%APPDATA%", "%MUSIC%",     "%VIDEOS%",    "%TEMPLATES%", "%PUBLIC%"};
inline constexpr size_t kPlaceholderCount = sizeof(kPlaceholders) / sizeof(kPlaceholders[0]);

// True when `text` starts with `word`, ASCII letter case ignored.
bool StartsWithFolded(const char* text, const char* word);
// The position in kPlaceholders of the placeholder that starts at `text`, or
// kPlaceholderCount when none does.
size_t PlaceholderAt(const char* text);
// `pattern` with every placeholder replaced: `appendFolder(index, text)` adds
// the folder of the placeholder at `index` in kPlaceholders to `text`.
// False when a folder is unknown or the text cannot be allocated; `expanded`
// is unchanged then.
template <typename AppendFolder>
bool ReplacePlaceholders(const char* pattern, AppendFolder&& appendFolder,
                         Utils::String& expanded) {
  Utils::String result;
  if (!result.Set("")) return false;
  for (const char* cursor = pattern; *cursor != '\0';) {
    const size_t index = PlaceholderAt(cursor);
    if (index == kPlaceholderCount) {
      if (!result.AddChar(*cursor)) return false;
      ++cursor;
      continue;
    }
    if (!appendFolder(index, result)) return false;
    cursor += std::strlen(kPlaceholders[index]);
  }
  expanded = std::move(result);
  return true;
}
inline constexpr uint32_t kDataFolderRootLength = sizeof(kDataFolderRoot) - 1;
inline constexpr uint32_t kNoPosition = 0xFFFFFFFF;

constexpr bool IsSeparator(char c, bool native) {
  return c == '/' || ((!native || kNativeIsWindowsForm) && c == '\\');
}

constexpr bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr char FoldAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when `text` starts with "${P}" followed by its end or a separator.
bool StartsWithDataFolderRoot(const char* text);

// Position of the last separator after `from` and before `end`, or
// kNoPosition.
uint32_t LastSeparator(const char* text, uint32_t from, uint32_t end, bool native);

// Cuts `text` to its first `length` bytes; false when that cannot be
// allocated (the text is unchanged then).
bool Truncate(Utils::String& text, uint32_t length);

}  // namespace Korvane::OS::PathText
