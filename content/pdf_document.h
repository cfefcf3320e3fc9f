// PdfDocument: the bytes of a small PDF 1.5 file with one line of text per
// A4 page, set in one of the 14 standard Type 1 fonts.
//
// The file has the 14 font objects (in an order rotated by one random draw),
// a font resource dictionary, the catalog, the page tree, one page object and
// one content stream per page, a classic cross-reference table whose offsets
// are measured on the output itself, and the trailer. Random choices (font
// rotation, and per page the font, size and baseline) come from the C
// runtime's `rand`, which this class never seeds.
//
// Limits: at most `kMaxPages` pages, so that every object number and the
// cross-reference entry count fit in two digits; `AddPage` refuses more.
// Page texts are written as PDF literal strings with "(", ")" and "\" escaped.
//
// Ownership: the document owns copies of its page texts and font names.
// Thread safety: the lists are guarded by their own mutexes, but a document
// is meant for one thread: build, add pages, `Build`, destroy.
// Failures are logged, never thrown.
#pragma once

#include <cstdint>

#include "korvane/string.h"
#include "store/array.h"

namespace QMT::Module {

class PdfDocument {
 public:
  static constexpr uint32_t kStandardFontCount = 14;
  // 14 fonts + 3 + 2 per page objects, plus entry 0, must stay below 100.
  static constexpr uint32_t kMaxPages = 40;

  // Sets the A4 page size and lists the 14 standard fonts.
  PdfDocument();
  PdfDocument(const PdfDocument&) = delete;
  PdfDocument& operator=(const PdfDocument&) = delete;

  // Appends a page showing the characters of `text` up to its first NUL.
  // False (logged, page dropped) when the list cannot grow or the document
  // already has `kMaxPages` pages.
  bool AddPage(Korvane::Utils::String text);

  // The complete file text. The document is not changed; each call draws
  // fresh random choices. A null string (logged) when the text cannot be
  // assembled.
  Korvane::Utils::String Build() const;

 private:
  int32_t width = 595;
  int32_t height = 842;
  mutable Korvane::Collections::Array<Korvane::Utils::String> pageTexts;
  mutable Korvane::Collections::Array<Korvane::Utils::String> fonts;
};

}  // namespace QMT::Module
