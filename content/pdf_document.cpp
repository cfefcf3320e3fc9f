/*
 * Turns the stored page texts into a finished PDF in one forward pass. AddPage collects the texts,
 * and Build first works out every object number from the font and page counts, so objects can
 * refer to others that are written later. Each object's byte position is noted as it is begun, and
 * the cross-reference table at the end is written from those notes. Append failures don't stop the
 * pass: they add up in the builder and are tested once before the text is handed out.
 */
#include "content/pdf_document.h"

#include <array>
#include <cstdlib>

#include "content/text_builder.h"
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

// With 14 fonts and 40 pages this is 14 + 3 + 80 = 97, so the free entry 0 brings the table to 98
// entries.
constexpr uint32_t kMaxObjects = PdfDocument::kStandardFontCount + 3 + 2 * PdfDocument::kMaxPages;

// The body of a literal string: the delimiters and the escape character are
// escaped so that any text keeps the string intact.
void AddLiteralStringBody(TextBuilder& out, const String& text) {
  for (uint32_t i = 0; i < text.Len(); ++i) {
    const char c = text.GetChar(i);
    // For example, a(b is written as a\(b; the added backslashes count towards the stream length,
    // which is measured afterwards.
    if (c == '(' || c == ')' || c == '\\') out.AddChar('\\');
    out.AddChar(c);
  }
}

}  // namespace

PdfDocument::PdfDocument() {
  for (const char* name : kStandardFonts) {
    if (!fonts.Add(String(name))) KLOG_ERROR("font name not added to the font list");
  }
}

bool PdfDocument::AddPage(String text) {
  // This cap also keeps Build within its fixed offsets array, which has room for two objects per
  // page up to kMaxPages.
  if (pageTexts.Count() >= kMaxPages) {
    KLOG_WARNING("page refused: document has the maximum number of pages", kMaxPages);
    return false;
  }
  if (!pageTexts.Add(String(text.GetText()))) {
    KLOG_ERROR("page text not added to the page list");
    return false;
  }
  return true;
}

String PdfDocument::Build() const {
  const uint32_t fontCount = fonts.Count();
  const uint32_t pageCount = pageTexts.Count();
  // Stops here because the random draws below take a remainder by fontCount, which must not be
  // zero.
  if (fontCount == 0) {
    KLOG_ERROR("no font to build the document with");
    return String();
  }
  // Numbers run without gaps in the order the objects are written. With 14 fonts and 2 pages:
  // dictionary 15, catalog 16, page tree 17, pages 18 and 19, contents 20 and 21, and 22 table
  // entries.
  const uint32_t fontDictionary = fontCount + 1;
  const uint32_t catalog = fontCount + 2;
  const uint32_t pageTree = fontCount + 3;
  const uint32_t firstPage = fontCount + 4;
  const uint32_t firstContent = firstPage + pageCount;
  const uint32_t entryCount = firstContent + pageCount;

  TextBuilder pdf;
  std::array<uint32_t, kMaxObjects> offsets{};
  uint32_t objectCount = 0;
  // Notes the offset before writing anything and leaves the dictionary open for the caller to
  // close. Offsets are stored by call order, so objects must be begun in ascending number from 1,
  // or the table would point at the wrong ones.
  auto beginObject = [&](uint32_t number) {
    offsets[objectCount++] = pdf.Length();
    pdf.AddNumber(number, kSmallNumberBuffer).Add(" 0 obj\n<<\n");
  };
  constexpr const char* kEndObject = "endobj\n\n";

  pdf.Add("%PDF-1.5\n\n");

  // With a rotation of 3, object 1 takes list entry 3 and object 12 wraps round to entry 0.
  const uint32_t rotation = static_cast<uint32_t>(rand()) % fontCount;
  for (uint32_t number = 1; number <= fontCount; ++number) {
    String name;
    if (!fonts.Get((rotation + number - 1) % fontCount, name)) pdf.Fail();
    beginObject(number);
    pdf.Add("   /Type     /Font\n   /Subtype  /Type1\n   /BaseFont /").Add(name);
    pdf.Add("\n   /Encoding /WinAnsiEncoding\n>>\n").Add(kEndObject);
  }

  beginObject(fontDictionary);
  pdf.Add("   /Font <<\n");
  for (uint32_t number = 1; number <= fontCount; ++number) {
    pdf.Add("      /F").AddNumber(number, kSmallNumberBuffer).Add(" ");
    pdf.AddNumber(number, kSmallNumberBuffer).Add(" 0 R\n");
  }
  pdf.Add("   >>\n>>\n").Add(kEndObject);

  beginObject(catalog);
  pdf.Add("   /Type /Catalog\n   /Pages ").AddNumber(pageTree, kSmallNumberBuffer);
  pdf.Add(" 0 R\n>>\n").Add(kEndObject);

  beginObject(pageTree);
  pdf.Add("   /Type /Pages\n   /MediaBox [ 0 0 ").AddNumber(width, kQuantityBuffer).Add(" ");
  pdf.AddNumber(height, kQuantityBuffer)
      .Add(" ]\n   /Count ")
      .AddNumber(pageCount, kSmallNumberBuffer);
  pdf.Add("\n   /Kids [");
  for (uint32_t k = 0; k < pageCount; ++k) {
    pdf.Add(" ").AddNumber(firstPage + k, kSmallNumberBuffer).Add(" 0 R");
  }
  pdf.Add(" ]\n>>\n").Add(kEndObject);

  for (uint32_t k = 0; k < pageCount; ++k) {
    beginObject(firstPage + k);
    pdf.Add("   /Type /Page\n   /Parent ").AddNumber(pageTree, kSmallNumberBuffer).Add(" 0 R\n");
    pdf.Add("   /Contents ").AddNumber(firstContent + k, kSmallNumberBuffer).Add(" 0 R\n");
    pdf.Add("   /Resources ").AddNumber(fontDictionary, kSmallNumberBuffer).Add(" 0 R\n>>\n");
    pdf.Add(kEndObject);
  }

  for (uint32_t k = 0; k < pageCount; ++k) {
    const uint32_t font = static_cast<uint32_t>(rand()) % fontCount + 1;
    const uint32_t size = static_cast<uint32_t>(rand()) % 8 + 12;
    // The division rounds down to a multiple of 100, giving 100 to 500: a draw of 357 becomes 457,
    // then 400.
    const uint32_t baseline = (static_cast<uint32_t>(rand()) % 500 + 100) / 100 * 100;
    String text;
    if (!pageTexts.Get(k, text)) pdf.Fail();

    // Built apart from the file because its length has to be written ahead of it; its failures
    // must therefore be passed on to pdf by hand.
    TextBuilder stream;
    stream.Add("BT\n/F").AddNumber(font, kSmallNumberBuffer).Add(" ");
    stream.AddNumber(size, kSmallNumberBuffer).Add(" Tf\n1 0 0 1 100 ");
    stream.AddNumber(baseline, kQuantityBuffer).Add(" Tm\n(");
    AddLiteralStringBody(stream, text);
    stream.Add(") Tj\nET");
    if (!stream.IsComplete()) pdf.Fail();

    beginObject(firstContent + k);
    pdf.Add("   /Length ").AddNumber(stream.Length(), kQuantityBuffer).Add("\n>>\nstream\n");
    pdf.Add(stream.Text()).Add("\nendstream\n").Add(kEndObject);
  }

  // Must be taken before the table's first byte is appended, since startxref has to point at the
  // word xref itself.
  const uint32_t xref = pdf.Length();
  pdf.Add("xref\n0 ").AddNumber(entryCount, kSmallNumberBuffer).Add("\n0000000000 65535 f \n");
  for (uint32_t i = 0; i < objectCount; ++i) {
    // The format requires entries of exactly 20 bytes, hence the zero fill and the space before
    // the newline. The first object follows a 10-byte header, so its offset reads 0000000010.
    pdf.AddNumber(offsets[i], kOffsetBuffer, '0').Add(" 00000 n \n");
  }
  pdf.Add("trailer\n<<\n   /Size ").AddNumber(entryCount, kSmallNumberBuffer);
  pdf.Add("\n   /Root ").AddNumber(catalog, kSmallNumberBuffer).Add(" 0 R\n>>\nstartxref\n");
  pdf.AddNumber(xref, kStartXrefBuffer).Add("\n%%EOF\n");

  if (!pdf.IsComplete()) {
    KLOG_ERROR("document text could not be assembled", pdf.Length());
    return String();
  }
  return pdf.Take();
}

}  // namespace QMT::Module
