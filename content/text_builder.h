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
  TextBuilder& Add(const char* text) { return Record(text_.Add(text)); }
  TextBuilder& Add(std::string_view text) {
    return Record(text_.Add(text.data(), static_cast<int32_t>(text.size())));
  }
  TextBuilder& Add(const Korvane::Utils::String& text) {
    return Record(text.IsNull() || text_.Add(text));
  }
  TextBuilder& AddChar(char c) { return Record(text_.AddChar(c)); }
  // `value` in decimal, through a buffer of `bufferSize` bytes (so at most
  // bufferSize - 1 characters), left-padded with a non-zero `fill`.
  TextBuilder& AddNumber(int64_t value, uint32_t bufferSize, char fill = 0) {
    char digits[24];
    if (bufferSize > sizeof digits) return Record(false);
    const bool written = Korvane::Utils::String::IntToString(value, digits, bufferSize, 10, fill);
    Record(written);
    return written ? Add(digits) : *this;
  }
  void Fail() { complete_ = false; }

  uint32_t Length() const { return text_.Len(); }
  bool IsComplete() const { return complete_; }
  const Korvane::Utils::String& Text() const { return text_; }
  Korvane::Utils::String Take() { return std::move(text_); }

 private:
  TextBuilder& Record(bool succeeded) {
    complete_ = complete_ && succeeded;
    return *this;
  }

  Korvane::Utils::String text_{""};
  bool complete_ = true;
};

}  // namespace QMT::Module
