// Letter-case folding of UTF-8 text, the same on every platform: a capital
// letter of the Basic Multilingual Plane folds to its small letter when the
// two are each other's case (ASCII letters to a-z, "ДМИТРИЙ" to "дмитрий",
// Σ to σ), so that two texts fold alike when they differ in such pairs only,
// which every file system comparing names without regard to case takes for
// the same name. Everything else folds to itself: small letters, letters
// whose case leads to a third letter (the final sigma ς, the dotless ı, the
// dotted capital İ, the long s, the sharp s ß and its capital ẞ), characters
// without case and characters beyond that plane. Bytes that are not UTF-8
// fold as ASCII. The table comes from
// tools/case_folding/generate_case_folding.py. Not part of the framework's
// interface; every function is pure and safe from any thread.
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
