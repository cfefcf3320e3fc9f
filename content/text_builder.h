// TextBuilder: one growing `Korvane::Utils::String` that remembers whether
// every append succeeded.
//
// The writers assemble whole files and parts with many small appends; a
// failed allocation anywhere must make the whole result fail instead of
// yielding a truncated file, so they append unconditionally and test
// `IsComplete()` once at the end.
// Thread safety: none; one builder per thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "korvane/string.h"

namespace QMT::Module {

class TextBuilder {
 public:
  TextBuilder& Add(const char* piece) { return Record(text.Add(piece)); }
  TextBuilder& Add(std::string_view piece) {
    return Record(text.Add(piece.data(), static_cast<int32_t>(piece.size())));
  }
  TextBuilder& Add(const Korvane::Utils::String& piece) {
    return Record(piece.IsNull() || text.Add(piece));
  }
  TextBuilder& AddChar(char c) { return Record(text.AddChar(c)); }
  // `value` in decimal, through a buffer of `bufferSize` bytes (so at most
  // bufferSize - 1 characters), left-padded with a non-zero `fill`.
  TextBuilder& AddNumber(int64_t value, uint32_t bufferSize, char fill = 0) {
    char digits[24];
    if (bufferSize > sizeof digits) return Record(false);
    const bool written = Korvane::Utils::String::IntToString(value, digits, bufferSize, 10, fill);
    Record(written);
    return written ? Add(digits) : *this;
  }
  void Fail() { complete = false; }

  uint32_t Length() const { return text.Len(); }
  bool IsComplete() const { return complete; }
  const Korvane::Utils::String& Text() const { return text; }
  Korvane::Utils::String Take() { return std::move(text); }

 private:
  TextBuilder& Record(bool succeeded) {
    complete = complete && succeeded;
    return *this;
  }

  Korvane::Utils::String text{""};
  bool complete = true;
};

}  // namespace QMT::Module
