/*
 * Tests the PDF writer first on its raw output and then through qpdf, pdfinfo and pdftotext. Build
 * takes its random choices from rand(), so the tests set the seed and either replay the same draws
 * or search for a seed that gives the draws they need. Helper functions cut single objects and the
 * cross-reference table out of the output for exact comparison. The expected numbering is fixed:
 * fonts are objects 1 to 14, followed by the font dictionary, the catalogue and the page tree,
 * then all pages, then all content streams.
 */
#include "content/pdf_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/content/reader_tools.h"
#include "tests/support/log_capture.h"

namespace {

using Korvane::Utils::String;
using QMT::Module::PdfDocument;

// The order is part of the expectation. The fonts are written as a cycle that starts at the drawn
// rotation, so object n holds entry (rotation + n - 1) % 14 of this list.
constexpr std::array<const char*, 14> kFontOrder = {
    "Courier",          "Courier-Bold",   "Courier-Oblique",   "Courier-BoldOblique",
    "Helvetica",        "Helvetica-Bold", "Helvetica-Oblique", "Helvetica-BoldOblique",
    "Symbol",           "Times-Roman",    "Times-Bold",        "Times-Italic",
    "Times-BoldItalic", "ZapfDingbats"};

// The random draws one Build makes, replayed from the same seed: the font
// rotation, then font resource, size and baseline for each page.
struct PageDraws {
  // The resource number, 1 to 14, as it appears after "/F" in the stream. It is not an index into
  // kFontOrder; the rotation has to be applied first.
  uint32_t font;
  uint32_t size;
  uint32_t baseline;
};
struct Draws {
  uint32_t rotation;
  std::vector<PageDraws> pages;
};

Draws ReplayDraws(unsigned seed, size_t pageCount) {
  // The calls to rand() below must match those of Build in number and order. One call more or less
  // would shift every later value and make the replay useless.
  srand(seed);
  Draws draws{static_cast<uint32_t>(rand()) % 14, {}};
  for (size_t k = 0; k < pageCount; ++k) {
    PageDraws page{};
    page.font = static_cast<uint32_t>(rand()) % 14 + 1;
    page.size = static_cast<uint32_t>(rand()) % 8 + 12;
    // Integer division rounds down to a multiple of 100: a remainder of 0 gives 100, and 499 gives
    // 599 / 100 * 100 = 500. The baseline is thus one of 100, 200, 300, 400 and 500.
    page.baseline = (static_cast<uint32_t>(rand()) % 500 + 100) / 100 * 100;
    draws.pages.push_back(page);
  }
  return draws;
}

// Searching is needed because rand() yields different sequences in different C libraries, so no
// seed could be written down for all of them. When none fits, the failure is recorded and 1 is
// returned, which lets the caller run on in a test that has already failed.
unsigned FirstSeedWhere(size_t pageCount, const std::function<bool(const Draws&)>& wanted) {
  for (unsigned seed = 1; seed < 100000; ++seed) {
    if (wanted(ReplayDraws(seed, pageCount))) return seed;
  }
  ADD_FAILURE() << "no seed gives the wanted draws";
  return 1;
}

std::string BuildWithSeed(const PdfDocument& document, unsigned seed) {
  // Seeding happens directly before Build, so nothing else can use up a draw in between, and seeds
  // set earlier by ReplayDraws have no effect.
  srand(seed);
  const String built = document.Build();
  // A null result becomes an empty string, which then fails the content checks. Passing the length
  // keeps any NUL bytes in the output.
  return built.IsNull() ? std::string() : std::string(built.GetText(), built.Len());
}

// A document with one page per text, in order.
std::unique_ptr<PdfDocument> DocumentWithPages(const std::vector<std::string>& texts) {
  auto document = std::make_unique<PdfDocument>();
  // A refused page is reported here, since it would otherwise surface only as wrong object numbers
  // later on.
  for (const std::string& text : texts) EXPECT_TRUE(document->AddPage(String(text.c_str())));
  return document;
}

std::vector<std::string> NumberedTexts(size_t count) {
  std::vector<std::string> texts;
  for (size_t i = 0; i < count; ++i) texts.push_back("Page" + std::to_string(i + 1) + "Text");
  return texts;
}

// The text of object `number`: from its header to its "endobj".
std::string ObjectText(const std::string& pdf, uint32_t number) {
  // The leading newline keeps a search for object 1 from matching inside "11 0 obj". Object 1
  // itself is still found because a blank line follows the version line.
  const std::string header = "\n" + std::to_string(number) + " 0 obj\n";
  const size_t start = pdf.find(header);
  if (start == std::string::npos) return {};
  const size_t end = pdf.find("endobj\n", start);
  // Drops the newline that was only needed for the search and keeps all 7 bytes of "endobj" with
  // its line end. With start 10 and end 50 this takes 46 bytes, from 11 up to 57.
  return pdf.substr(start + 1, end + 7 - start - 1);
}

// The cross-reference table and trailer as a reader finds them from the end.
struct CrossReference {
  size_t xrefOffset = 0;
  size_t entryCount = 0;
  std::vector<std::string> entries;  // each 20 bytes, entry 0 first
  std::string trailer;
};

// The decimal number at `position`, or none when no digit stands there.
std::optional<size_t> NumberAt(const std::string& text, size_t position) {
  // Scans to the first character that is not a digit, so "22" followed by a newline reads as 22
  // and stoul never sees an empty string.
  size_t end = position;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])) != 0) ++end;
  if (end == position) return std::nullopt;
  return std::stoul(text.substr(position, end - position));
}

CrossReference ReadCrossReference(const std::string& pdf) {
  CrossReference table;
  // Searched from the back, as the last occurrence is the one that counts in a PDF. The keyword
  // and its newline are 10 bytes long, which is why the number is read at +10.
  const size_t startxref = pdf.rfind("startxref\n");
  if (startxref == std::string::npos) return table;
  table.xrefOffset = NumberAt(pdf, startxref + 10).value_or(0);
  constexpr std::string_view kHeader = "xref\n0 ";
  // When the offset does not lead to a table, the entry count stays 0 and the tests that compare
  // it fail.
  if (pdf.compare(table.xrefOffset, kHeader.size(), kHeader) != 0) return table;
  const size_t countAt = table.xrefOffset + kHeader.size();
  table.entryCount = NumberAt(pdf, countAt).value_or(0);
  size_t position = pdf.find('\n', countAt) + 1;
  // Entries have a fixed width of 20 bytes, so no separator is searched for. If the text ends
  // early, fewer entries are collected than announced, which callers detect by comparing the two
  // numbers. After the loop `position` stands at the trailer; 22 entries, for instance, move it by
  // 440 bytes.
  for (size_t i = 0; i < table.entryCount && position + 20 <= pdf.size(); ++i, position += 20) {
    table.entries.push_back(pdf.substr(position, 20));
  }
  table.trailer = pdf.substr(position);
  return table;
}

// "nnnnnnnnnn 00000 n \n": ten digits of offset, generation 0, in use.
bool IsInUseEntry(const std::string& entry) {
  return entry.size() == 20 &&
         std::all_of(entry.begin(), entry.begin() + 10,
                     [](unsigned char c) { return std::isdigit(c) != 0; }) &&
         entry.compare(10, 10, " 00000 n \n") == 0;
}

TEST(PdfDocument, TwoPageDecoyHasTwentyOneObjectsLinkedAsDescribed) {
  const std::string pdf = BuildWithSeed(*DocumentWithPages({std::string(50, 'a'), "short"}), 7);
  EXPECT_TRUE(pdf.starts_with("%PDF-1.5\n\n1 0 obj\n<<\n   /Type     /Font\n"));
  // Looking for "xref" followed by a line starting with "0 " finds the table itself and not the
  // end of the word "startxref", which is followed by the offset alone.
  EXPECT_TRUE(
      pdf.ends_with(">>\nstartxref\n" + std::to_string(pdf.rfind("xref\n0 ")) + "\n%%EOF\n"));
  EXPECT_EQ(ObjectText(pdf, 16), "16 0 obj\n<<\n   /Type /Catalog\n   /Pages 17 0 R\n>>\nendobj\n");
  EXPECT_EQ(ObjectText(pdf, 17),
            "17 0 obj\n<<\n   /Type /Pages\n   /MediaBox [ 0 0 595 842 ]\n   /Count 2\n"
            "   /Kids [ 18 0 R 19 0 R ]\n>>\nendobj\n");
  // All page objects come before all streams, so with two pages the content of page object n is
  // object n + 2: 18 uses 20, and 19 uses 21.
  for (uint32_t page : {18u, 19u}) {
    EXPECT_EQ(ObjectText(pdf, page), std::to_string(page) +
                                         " 0 obj\n<<\n   /Type /Page\n   /Parent 17 0 R\n"
                                         "   /Contents " +
                                         std::to_string(page + 2) +
                                         " 0 R\n   /Resources 15 0 R\n>>\nendobj\n");
  }
  EXPECT_NE(ObjectText(pdf, 21), "");
  EXPECT_EQ(ObjectText(pdf, 22), "");
  const CrossReference table = ReadCrossReference(pdf);
  // The 22 entries are the 21 objects plus the free entry 0, which is also why /Size is one more
  // than the highest object number.
  EXPECT_EQ(table.entryCount, 22u);
  EXPECT_EQ(table.trailer, "trailer\n<<\n   /Size 22\n   /Root 16 0 R\n>>\nstartxref\n" +
                               std::to_string(table.xrefOffset) + "\n%%EOF\n");
}

TEST(PdfDocument, FontDictionaryNamesEachObjectOnce) {
  const std::string pdf = BuildWithSeed(*DocumentWithPages({"x"}), 3);
  // Resource names map straight to object numbers whatever the seed. The rotation changes which
  // font an object describes, not this dictionary.
  std::string expected = "15 0 obj\n<<\n   /Font <<\n";
  for (int i = 1; i <= 14; ++i) {
    expected += "      /F" + std::to_string(i) + " " + std::to_string(i) + " 0 R\n";
  }
  expected += "   >>\n>>\nendobj\n";
  EXPECT_EQ(ObjectText(pdf, 15), expected);
}

class PdfPageCountTest : public testing::TestWithParam<size_t> {};

TEST_P(PdfPageCountTest, EveryOffsetPointsAtItsObjectAndStartxrefAtTheTable) {
  const size_t pages = GetParam();
  const std::string pdf = BuildWithSeed(*DocumentWithPages(NumberedTexts(pages)), 11);
  const CrossReference table = ReadCrossReference(pdf);
  EXPECT_EQ(pdf.compare(table.xrefOffset, 5, "xref\n"), 0);
  // The 4 stands for the free entry 0, the font dictionary, the catalogue and the page tree; each
  // page adds itself and its stream. Forty pages therefore give 14 + 4 + 80 = 98.
  ASSERT_EQ(table.entryCount, 14 + 4 + 2 * pages);
  ASSERT_EQ(table.entries.size(), table.entryCount);
  EXPECT_EQ(table.entries[0], "0000000000 65535 f \n");
  for (size_t number = 1; number < table.entries.size(); ++number) {
    const std::string& entry = table.entries[number];
    // Fatal, as stoul below would throw on an entry that does not begin with digits.
    ASSERT_TRUE(IsInUseEntry(entry)) << entry;
    const size_t offset = std::stoul(entry.substr(0, 10));
    const std::string header = std::to_string(number) + " 0 obj\n";
    EXPECT_EQ(pdf.compare(offset, header.size(), header), 0) << "object " << number;
  }
  EXPECT_TRUE(table.trailer.starts_with("trailer\n<<\n   /Size " +
                                        std::to_string(table.entryCount) + "\n"));
}

TEST_P(PdfPageCountTest, EachLengthCountsTheStreamUpToEt) {
  const size_t pages = GetParam();
  const std::string pdf = BuildWithSeed(*DocumentWithPages(NumberedTexts(pages)), 5);
  constexpr std::string_view kLength = "/Length ";
  constexpr std::string_view kStreamStart = "\n>>\nstream\n";
  size_t streams = 0;
  for (size_t at = pdf.find(kLength); at != std::string::npos; at = pdf.find(kLength, at + 1)) {
    ++streams;
    const size_t digits = at + kLength.size();
    const std::optional<size_t> length = NumberAt(pdf, digits);
    ASSERT_TRUE(length.has_value());
    const size_t start = pdf.find(kStreamStart, digits);
    ASSERT_NE(start, std::string::npos);
    const size_t end = pdf.find("\nendstream\n", start);
    ASSERT_NE(end, std::string::npos);
    // The counted bytes begin after the line end of "stream" and stop before the newline that
    // precedes "endstream", so that newline is not part of /Length.
    EXPECT_EQ(*length, end - start - kStreamStart.size());
    EXPECT_EQ(pdf.compare(end - 2, 2, "ET"), 0);
  }
  // Keeps the test from passing by finding nothing, and for the case of no pages it demands that
  // there is no stream at all.
  EXPECT_EQ(streams, pages);
}

// Covers the empty document, the smallest ones, and 40, the page limit implied by the 98 entries
// expected in the test of that limit.
INSTANTIATE_TEST_SUITE_P(Pages, PdfPageCountTest, testing::Values(0, 1, 2, 40));

TEST(PdfDocument, ContentStreamUsesTheDrawnFontSizeAndBaseline) {
  const std::vector<std::string> texts = {"FirstPageText", "Second"};
  const auto document = DocumentWithPages(texts);
  for (unsigned seed : {1u, 2u, 99u}) {
    const Draws draws = ReplayDraws(seed, texts.size());
    const std::string pdf = BuildWithSeed(*document, seed);
    for (size_t k = 0; k < texts.size(); ++k) {
      const PageDraws& page = draws.pages[k];
      const std::string stream = "BT\n/F" + std::to_string(page.font) + " " +
                                 std::to_string(page.size) + " Tf\n1 0 0 1 100 " +
                                 std::to_string(page.baseline) + " Tm\n(" + texts[k] + ") Tj\nET";
      // Valid for two pages only: they occupy objects 18 and 19, so their streams are 20 and 21.
      const uint32_t number = static_cast<uint32_t>(20 + k);
      EXPECT_EQ(ObjectText(pdf, number), std::to_string(number) + " 0 obj\n<<\n   /Length " +
                                             std::to_string(stream.size()) + "\n>>\nstream\n" +
                                             stream + "\nendstream\nendobj\n")
          << "seed " << seed << " page " << k;
    }
  }
}

struct RotationCase {
  uint32_t rotation;
  std::vector<std::pair<uint32_t, const char*>> objectFonts;
};

class PdfFontRotationTest : public testing::TestWithParam<RotationCase> {};

TEST_P(PdfFontRotationTest, FontObjectsStartAtTheDrawnPosition) {
  const RotationCase& c = GetParam();
  // The rotation is the first draw after seeding, so the page count passed here does not affect
  // it.
  const unsigned seed =
      FirstSeedWhere(1, [&](const Draws& draws) { return draws.rotation == c.rotation; });
  const std::string pdf = BuildWithSeed(*DocumentWithPages({"x"}), seed);
  for (const auto& [number, font] : c.objectFonts) {
    EXPECT_EQ(ObjectText(pdf, number), std::to_string(number) +
                                           " 0 obj\n<<\n   /Type     /Font\n   /Subtype  /Type1\n"
                                           "   /BaseFont /" +
                                           font + "\n   /Encoding /WinAnsiEncoding\n>>\nendobj\n");
  }
}

// Rotation 0 needs no wrap, 13 wraps straight after object 1, and 5 wraps between objects 9 and
// 10: (5 + 8) % 14 is 13, ZapfDingbats, and (5 + 9) % 14 is 0, Courier.
INSTANTIATE_TEST_SUITE_P(
    Rotations, PdfFontRotationTest,
    testing::Values(
        RotationCase{0, {{1, "Courier"}, {9, "Symbol"}, {14, "ZapfDingbats"}}},
        RotationCase{13, {{1, "ZapfDingbats"}, {2, "Courier"}, {14, "Times-BoldItalic"}}},
        RotationCase{5, {{1, "Helvetica-Bold"}, {10, "Courier"}, {9, "ZapfDingbats"}}}));

TEST(PdfDocument, AnyOfTheFourteenFontsCanSetThePageText) {
  const auto document = DocumentWithPages({"x"});
  std::set<size_t> resources;
  for (unsigned seed = 1; seed <= 300; ++seed) {
    const std::string pdf = BuildWithSeed(*document, seed);
    const size_t font = pdf.find("BT\n/F");
    ASSERT_NE(font, std::string::npos);
    // The search text is 5 bytes long, so font + 5 is the first digit of the resource number.
    // Within one build each resource is a different font, so 14 distinct numbers show that the
    // draw covers the whole range.
    resources.insert(NumberAt(pdf, font + 5).value_or(0));
  }
  EXPECT_EQ(resources.size(), 14u);
}

TEST(PdfDocument, DocumentWithoutPagesHasAnEmptyPageTree) {
  const std::string pdf = BuildWithSeed(PdfDocument(), 1);
  EXPECT_EQ(ObjectText(pdf, 17),
            "17 0 obj\n<<\n   /Type /Pages\n   /MediaBox [ 0 0 595 842 ]\n   /Count 0\n"
            "   /Kids [ ]\n>>\nendobj\n");
  EXPECT_EQ(ObjectText(pdf, 18), "");
  // Seventeen objects and the free entry 0; with no pages, neither page objects nor streams follow
  // the page tree.
  EXPECT_EQ(ReadCrossReference(pdf).entryCount, 18u);
}

TEST(PdfDocument, PageTextEndsAtItsFirstNul) {
  const char withNul[] = "visible\0hidden";
  PdfDocument document;
  // The length is passed explicitly, 15 - 1 = 14 bytes, so that the part after the NUL really
  // reaches the String. Building it from the pointer alone, as DocumentWithPages does, would leave
  // nothing to test.
  ASSERT_TRUE(document.AddPage(String(withNul, sizeof withNul - 1, false)));
  const std::string pdf = BuildWithSeed(document, 1);
  EXPECT_NE(pdf.find("(visible) Tj\nET"), std::string::npos);
  EXPECT_EQ(pdf.find("hidden"), std::string::npos);
}

TEST(PdfDocument, EscapesStringDelimitersInPageTexts) {
  const std::string pdf = BuildWithSeed(*DocumentWithPages({"a(b)c\\d"}), 1);
  // Each of the three delimiters gains one backslash. In a PDF string a bare backslash begins an
  // escape, and an unmatched closing parenthesis ends the string.
  EXPECT_NE(pdf.find("(a\\(b\\)c\\\\d) Tj\nET"), std::string::npos);
}

TEST(PdfDocument, RefusesThePageBeyondTheLimitAndLogsAWarning) {
  auto document = DocumentWithPages(NumberedTexts(PdfDocument::kMaxPages));
  {
    // Lives in its own block after the document is filled, so it sees only the refused call and is
    // gone before Build runs.
    TestSupport::LogCapture logs;
    EXPECT_FALSE(document->AddPage(String("one too many")));
    EXPECT_EQ(logs.Levels(), std::vector<uint32_t>{3});
  }
  const std::string pdf = BuildWithSeed(*document, 1);
  // 18 fixed entries plus 2 for each of the 40 accepted pages; a stored extra page would give 100.
  EXPECT_EQ(ReadCrossReference(pdf).entryCount, 98u);
  EXPECT_EQ(pdf.find("one too many"), std::string::npos);
}

TEST(PdfDocument, BuildDoesNotChangeTheDocument) {
  const auto document = DocumentWithPages({"same", "pages"});
  const std::string first = BuildWithSeed(*document, 42);
  const std::string second = BuildWithSeed(*document, 42);
  // Equality alone would also hold for two empty results, so both texts are looked for in each
  // build first.
  for (const std::string* pdf : {&first, &second}) {
    SCOPED_TRACE(pdf == &first ? "first build" : "second build");
    EXPECT_NE(pdf->find("(same) Tj\nET"), std::string::npos);
    EXPECT_NE(pdf->find("(pages) Tj\nET"), std::string::npos);
  }
  EXPECT_EQ(second, first);
}

// --- real readers -----------------------------------------------------------

class PdfReaders : public testing::Test {
 protected:
  // Two pages whose drawn fonts map letters to letters, so the text comes
  // back from a text extractor (Symbol and ZapfDingbats do not).
  void SetUp() override {
    DECOY_SKIP_WITHOUT_READERS();
    // The page count must equal the number of entries in `texts`, as the font of the second page
    // depends on draws made after those of the first.
    const unsigned seed = FirstSeedWhere(2, [](const Draws& draws) {
      for (const PageDraws& page : draws.pages) {
        // Turns a resource number into a font name: with rotation 5, resource 10 gives index 14 %
        // 14 = 0, Courier.
        const std::string font = kFontOrder[(draws.rotation + page.font - 1) % 14];
        if (font == "Symbol" || font == "ZapfDingbats") return false;
      }
      return true;
    });
    file = scratch.File("decoy.pdf");
    ContentTests::WriteWholeFile(file, BuildWithSeed(*DocumentWithPages(texts), seed));
  }

  std::string Quoted() const { return ContentTests::ShellQuote(file.string()); }

  // Letters and digits only, so nothing in them needs escaping and the extracted text can be
  // compared as it stands. The lengths differ, which gives the two streams different /Length
  // values.
  const std::vector<std::string> texts = {"Q7fLm2ZxR9kT4vBn8WcY1aHd6pJs3eUo0gKi5rNtXyVbMqLw2z",
                                          "Tn4Wb8Kd1Lp6Rx3Vm9Zc"};
  ContentTests::ScratchDirectory scratch;
  std::filesystem::path file;
};

TEST_F(PdfReaders, QpdfFindsNoProblem) {
  const auto check = ContentTests::RunCommand("qpdf --check " + Quoted());
  EXPECT_EQ(check.exitCode, 0) << check.output;
  EXPECT_NE(check.output.find("No syntax or stream encoding errors found"), std::string::npos)
      << check.output;
}

TEST_F(PdfReaders, PdfinfoSeesTwoA4Pages) {
  const auto info = ContentTests::RunCommand("pdfinfo " + Quoted());
  ASSERT_EQ(info.exitCode, 0) << info.output;
  EXPECT_EQ(ContentTests::ReportField(info.output, "Pages"), "2") << info.output;
  // The page objects carry no MediaBox of their own, so this size also shows that a reader
  // inherits it from the page tree.
  EXPECT_EQ(ContentTests::ReportField(info.output, "Page size"), "595 x 842 pts (A4)")
      << info.output;
  EXPECT_EQ(ContentTests::ReportField(info.output, "PDF version"), "1.5") << info.output;
}

TEST_F(PdfReaders, PdftotextGivesBackEachPageText) {
  for (size_t page = 1; page <= texts.size(); ++page) {
    const std::string number = std::to_string(page);
    // Setting both the first and the last page to the same number limits the output to that page,
    // so a text placed on the wrong page is noticed.
    const auto text = ContentTests::RunCommand("pdftotext -f " + number + " -l " + number + " " +
                                               Quoted() + " -");
    ASSERT_EQ(text.exitCode, 0) << text.output;
    EXPECT_NE(text.output.find(texts[page - 1]), std::string::npos)
        << "page " << page << ": " << text.output;
  }
}

TEST(PdfReadersEscaping, QpdfAndPdftotextReadEscapedDelimiters) {
  DECOY_SKIP_WITHOUT_READERS();
  // Courier maps parentheses, backslash and letters to themselves under the font's encoding, so
  // the extracted text can equal the input. Symbol or ZapfDingbats would not give the letters
  // back.
  const unsigned seed = FirstSeedWhere(1, [](const Draws& draws) {
    return std::string(kFontOrder[(draws.rotation + draws.pages[0].font - 1) % 14]) == "Courier";
  });
  ContentTests::ScratchDirectory scratch;
  const auto file = scratch.File("escaped.pdf");
  ContentTests::WriteWholeFile(file,
                               BuildWithSeed(*DocumentWithPages({"open(close)slash\\end"}), seed));
  const std::string quoted = ContentTests::ShellQuote(file.string());
  const auto check = ContentTests::RunCommand("qpdf --check " + quoted);
  EXPECT_EQ(check.exitCode, 0) << check.output;
  const auto text = ContentTests::RunCommand("pdftotext " + quoted + " -");
  // The expected text is the unescaped input with its single backslash, which shows that the
  // reader undid the escapes the writer added.
  EXPECT_NE(text.output.find("open(close)slash\\end"), std::string::npos) << text.output;
}

}  // namespace
