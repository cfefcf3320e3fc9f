#include "pdf_document.h"

#include <array>
#include <cstdlib>
#include <utility>

#include "korvane/log.h"

namespace QMT::Module {
namespace {

using Korvane::Utils::String;

constexpr const char* kStandardFonts[PdfDocument::kStandardFontCount] = {
    "Courier",          "Courier-Bold",   "Courier-Oblique",   "Courier-BoldOblique",
    "Helvetica",        "Helvetica-Bold", "Helvetica-Oblique", "Helvetica-BoldOblique",
    "Symbol",           "Times-Roman",    "Times-Bold",        "Times-Italic",
    "Times-BoldItalic", "ZapfDingbats",
};

// Buffer sizes for `IntToString`: object numbers, counts and resource numbers
// take at most two digits, page sizes and stream lengths up to ten, offsets in
// the cross-reference table exactly ten (zero-filled), `startxref` up to nine.
constexpr uint32_t kSmallNumberBuffer = 3;
constexpr uint32_t kQuantityBuffer = 11;
constexpr uint32_t kOffsetBuffer = 11;
constexpr uint32_t kStartXrefBuffer = 10;

constexpr uint32_t kMaxObjects = PdfDocument::kStandardFontCount + 3 + 2 * PdfDocument::kMaxPages;

// Appends to one growing text and remembers whether every step succeeded, so
// that a failed allocation anywhere makes the whole result fail instead of
// yielding a truncated file.
class PdfText {
 public:
  PdfText& Add(const char* text) {
    complete_ = text_.Add(text) && complete_;
    return *this;
  }
  PdfText& Add(const String& text) {
    complete_ = text_.Add(text) && complete_;
    return *this;
  }
  PdfText& Number(int64_t value, uint32_t bufferSize, char fill = 0) {
    char digits[kQuantityBuffer + 1];
    complete_ = String::IntToString(value, digits, bufferSize, 10, fill) && complete_;
    return Add(digits);
  }
  // A literal-string body: the delimiters and the escape character are
  // escaped so that any text keeps the string intact.
  PdfText& Escaped(const String& text) {
    for (uint32_t i = 0; i < text.Len(); ++i) {
      const char c = text.GetChar(i);
      if (c == '(' || c == ')' || c == '\\') complete_ = text_.AddChar('\\') && complete_;
      complete_ = text_.AddChar(c) && complete_;
    }
    return *this;
  }
  void Fail() { complete_ = false; }

  uint32_t Length() const { return text_.Len(); }
  bool IsComplete() const { return complete_; }
  const String& Text() const { return text_; }
  String Take() { return std::move(text_); }

 private:
  String text_{""};
  bool complete_ = true;
};

}  // namespace

PdfDocument::PdfDocument() {
  for (const char* name : kStandardFonts) {
    if (!fonts_.Add(String(name))) KLOG_ERROR("font name not added to the font list");
  }
}

bool PdfDocument::AddPage(String text) {
  if (pageTexts_.Count() >= kMaxPages) {
    KLOG_WARNING("page refused: document has the maximum number of pages", kMaxPages);
    return false;
  }
  if (!pageTexts_.Add(String(text.GetText()))) {
    KLOG_ERROR("page text not added to the page list");
    return false;
  }
  return true;
}

String PdfDocument::Build() const {
  const uint32_t fontCount = fonts_.Count();
  const uint32_t pageCount = pageTexts_.Count();
  if (fontCount == 0) {
    KLOG_ERROR("no font to build the document with");
    return String();
  }
  const uint32_t fontDictionary = fontCount + 1;
  const uint32_t catalog = fontCount + 2;
  const uint32_t pageTree = fontCount + 3;
  const uint32_t firstPage = fontCount + 4;
  const uint32_t firstContent = firstPage + pageCount;
  const uint32_t entryCount = firstContent + pageCount;

  PdfText pdf;
  std::array<uint32_t, kMaxObjects> offsets{};
  uint32_t objectCount = 0;
  auto beginObject = [&](uint32_t number) {
    offsets[objectCount++] = pdf.Length();
    pdf.Number(number, kSmallNumberBuffer).Add(" 0 obj\n<<\n");
  };
  constexpr const char* kEndObject = "endobj\n\n";

  pdf.Add("%PDF-1.5\n\n");

  const uint32_t rotation = static_cast<uint32_t>(rand()) % fontCount;
  for (uint32_t number = 1; number <= fontCount; ++number) {
    String name;
    if (!fonts_.Get((rotation + number - 1) % fontCount, name)) pdf.Fail();
    beginObject(number);
    pdf.Add("   /Type     /Font\n   /Subtype  /Type1\n   /BaseFont /").Add(name);
    pdf.Add("\n   /Encoding /WinAnsiEncoding\n>>\n").Add(kEndObject);
  }

  beginObject(fontDictionary);
  pdf.Add("   /Font <<\n");
  for (uint32_t number = 1; number <= fontCount; ++number) {
    pdf.Add("      /F").Number(number, kSmallNumberBuffer).Add(" ");
    pdf.Number(number, kSmallNumberBuffer).Add(" 0 R\n");
  }
  pdf.Add("   >>\n>>\n").Add(kEndObject);

  beginObject(catalog);
  pdf.Add("   /Type /Catalog\n   /Pages ").Number(pageTree, kSmallNumberBuffer);
  pdf.Add(" 0 R\n>>\n").Add(kEndObject);

  beginObject(pageTree);
  pdf.Add("   /Type /Pages\n   /MediaBox [ 0 0 ").Number(width_, kQuantityBuffer).Add(" ");
  pdf.Number(height_, kQuantityBuffer).Add(" ]\n   /Count ").Number(pageCount, kSmallNumberBuffer);
  pdf.Add("\n   /Kids [");
  for (uint32_t k = 0; k < pageCount; ++k) {
    pdf.Add(" ").Number(firstPage + k, kSmallNumberBuffer).Add(" 0 R");
  }
  pdf.Add(" ]\n>>\n").Add(kEndObject);

  for (uint32_t k = 0; k < pageCount; ++k) {
    beginObject(firstPage + k);
    pdf.Add("   /Type /Page\n   /Parent ").Number(pageTree, kSmallNumberBuffer).Add(" 0 R\n");
    pdf.Add("   /Contents ").Number(firstContent + k, kSmallNumberBuffer).Add(" 0 R\n");
    pdf.Add("   /Resources ").Number(fontDictionary, kSmallNumberBuffer).Add(" 0 R\n>>\n");
    pdf.Add(kEndObject);
  }

  for (uint32_t k = 0; k < pageCount; ++k) {
    const uint32_t font = static_cast<uint32_t>(rand()) % fontCount + 1;
    const uint32_t size = static_cast<uint32_t>(rand()) % 8 + 12;
    const uint32_t baseline = (static_cast<uint32_t>(rand()) % 500 + 100) / 100 * 100;
    String text;
    if (!pageTexts_.Get(k, text)) pdf.Fail();

    PdfText stream;
    stream.Add("BT\n/F").Number(font, kSmallNumberBuffer).Add(" ");
    stream.Number(size, kSmallNumberBuffer).Add(" Tf\n1 0 0 1 100 ");
    stream.Number(baseline, kQuantityBuffer).Add(" Tm\n(").Escaped(text).Add(") Tj\nET");
    if (!stream.IsComplete()) pdf.Fail();

    beginObject(firstContent + k);
    pdf.Add("   /Length ").Number(stream.Length(), kQuantityBuffer).Add("\n>>\nstream\n");
    pdf.Add(stream.Text()).Add("\nendstream\n").Add(kEndObject);
  }

  const uint32_t xref = pdf.Length();
  pdf.Add("xref\n0 ").Number(entryCount, kSmallNumberBuffer).Add("\n0000000000 65535 f \n");
  for (uint32_t i = 0; i < objectCount; ++i) {
    pdf.Number(offsets[i], kOffsetBuffer, '0').Add(" 00000 n \n");
  }
  pdf.Add("trailer\n<<\n   /Size ").Number(entryCount, kSmallNumberBuffer);
  pdf.Add("\n   /Root ").Number(catalog, kSmallNumberBuffer).Add(" 0 R\n>>\nstartxref\n");
  pdf.Number(xref, kStartXrefBuffer).Add("\n%%EOF\n");

  if (!pdf.IsComplete()) {
    KLOG_ERROR("document text could not be assembled", pdf.Length());
    return String();
  }
  return pdf.Take();
}

}  // namespace QMT::Module
