// Letter-case folding of UTF-8 text, the same on every platform: two texts
// fold alike when Windows would take them for the same file name. Each
// character of the Basic Multilingual Plane folds to one representative of
// the characters sharing its simple upper case (ASCII letters to a-z,
// "ДМИТРИЙ" to "дмитрий", Σ and ς to σ, the dotless ı to i); the dotted
// capital İ, the sharp s ß and its capital ẞ, characters without case and
// characters beyond that plane fold to themselves. Bytes that are not UTF-8
// fold as ASCII. Not part of the framework's interface; every function is
// pure and safe from any thread.
#pragma once

#include <cstdint>

#include "korvane/string.h"

namespace Korvane::Text {

// The code point `codePoint` folds to.
uint32_t FoldCodePoint(uint32_t codePoint);

// Appends the folded form of the `length` bytes at `text` to `folded`;
// false when that cannot be allocated (`folded` may then hold part of it).
bool AppendFolded(const char* text, uint32_t length, Utils::String& folded);

// True when the NUL-terminated texts fold alike.
bool EqualsFolded(const char* left, const char* right);

}  // namespace Korvane::Text
