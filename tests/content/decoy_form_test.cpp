// The decoy form: every decoy the writers make, and every beginning of one
// that a host killed while planting can leave, is recognised; what a user,
// another program or an encryptor puts at a decoy's name is not.
#include "content/decoy_form.h"

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#include <sys/stat.h>
#endif
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "content/decoy_documents.h"
#include "korvane/file.h"
#include "korvane/zip.h"
#include "tests/support/temp_folder.h"

namespace {

using QMT::Module::DocxDocument;
using QMT::Module::PdfDocument;
using QMT::Module::DecoyForm::Kind;
namespace DecoyForm = QMT::Module::DecoyForm;
namespace DecoyDocuments = QMT::Module::DecoyDocuments;

// The length is passed along with the pointer, so zero bytes inside a decoy count as content and
// do not end it.
bool Matches(Kind kind, const std::string& bytes) {
  return DecoyForm::Matches(kind, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DecoyFormTest : public testing::Test {
 protected:
  // A decoy of `kind` as the creator writes it, from the seed `seed`.
  std::string Decoy(Kind kind, unsigned seed) {
    // Seeding right before the fill makes whatever the writers draw from rand() repeatable for a
    // given seed, independent of the tests that ran before.
    srand(seed);
    // The counter gives every call its own name; CreateNew and the exclusive open in Archive both
    // need a path at which nothing exists yet.
    const std::string path = folder.File("decoy" + std::to_string(++made)).string();
    Korvane::OS::File file;
    EXPECT_TRUE(file.CreateNew(path.c_str(), true));
    switch (kind) {
      case Kind::kPdf: {
        PdfDocument pdf;
        DecoyDocuments::FillPdf(pdf);
        const Korvane::Utils::String text = pdf.Build();
        EXPECT_TRUE(file.Write(text.GetText(), text.Len(), nullptr));
        break;
      }
      case Kind::kDocx: {
        DocxDocument docx;
        DecoyDocuments::FillDocx(docx);
        EXPECT_TRUE(docx.Write(file));
        break;
      }
      case Kind::kFiller:
        EXPECT_TRUE(DecoyDocuments::WriteFiller(file));
        break;
    }
    // Closed first, because ReadFile opens the same path again through a stream of its own.
    file.Close();
    return ReadFile(path);
  }

  // A ZIP archive holding `names` (each with a short text), as another
  // program would write a package.
  std::string Archive(const std::vector<std::string>& names) {
    const std::string path = folder.File("archive" + std::to_string(++made)).string();
#if defined(_WIN32)
    // _O_BINARY keeps the C runtime from translating newline bytes, which would corrupt the
    // compressed data.
    const int descriptor =
        _open(path.c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
              _S_IREAD | _S_IWRITE);
#else
    const int descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
#endif
    zipFile archive = Korvane::Zip::OpenOnDescriptor(descriptor);
    EXPECT_NE(archive, nullptr);
    for (const std::string& name : names) {
      const zip_fileinfo information{};
      EXPECT_EQ(zipOpenNewFileInZip(archive, name.c_str(), &information, nullptr, 0, nullptr, 0,
                                    nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION),
                ZIP_OK);
      // The length 4 covers the characters of "<x/>" without the terminating zero.
      EXPECT_EQ(zipWriteInFileInZip(archive, "<x/>", 4), ZIP_OK);
      EXPECT_EQ(zipCloseFileInZip(archive), ZIP_OK);
    }
    // zipClose writes the central directory, so the file is a complete package only after this
    // call and must not be read earlier.
    EXPECT_EQ(zipClose(archive, nullptr), ZIP_OK);
    return ReadFile(path);
  }

  TestSupport::TempFolder folder{"decoy-form"};
  // Shared by Decoy and Archive, so the number in a file name is never used twice within a test.
  int made = 0;
};

TEST_F(DecoyFormTest, EveryDecoyTheWritersMakeIsRecognised) {
  // Twelve seeds with three kinds give 36 decoys; the seed in the failure message is enough to
  // make a failing one again.
  for (unsigned seed = 1; seed <= 12; ++seed) {
    for (const Kind kind : {Kind::kPdf, Kind::kDocx, Kind::kFiller}) {
      const std::string decoy = Decoy(kind, seed);
      ASSERT_FALSE(decoy.empty());
      EXPECT_LE(decoy.size(), DecoyForm::kMaxDecoyBytes);
      EXPECT_TRUE(Matches(kind, decoy)) << "kind " << static_cast<int>(kind) << " seed " << seed;
    }
  }
}

TEST_F(DecoyFormTest, DecoysCutShortWhileWrittenAreRecognised) {
  const std::string pdf = Decoy(Kind::kPdf, 3);
  const std::string docx = Decoy(Kind::kDocx, 3);
  const std::string filler = Decoy(Kind::kFiller, 3);
  // The cuts run from the empty file, as left right after creation, to a PDF that lacks only its
  // last three bytes.
  for (const size_t length :
       {size_t{0}, size_t{1}, size_t{29}, size_t{35}, size_t{80}, pdf.size() / 2, pdf.size() - 3}) {
    EXPECT_TRUE(Matches(Kind::kPdf, pdf.substr(0, length))) << length;
  }
  for (const size_t length :
       {size_t{0}, size_t{3}, size_t{27}, size_t{35}, docx.size() / 2, docx.size() - 5}) {
    EXPECT_TRUE(Matches(Kind::kDocx, docx.substr(0, length))) << length;
  }
  // The filler's text is written at once, its zeros added in one step.
  EXPECT_TRUE(Matches(Kind::kFiller, ""));
  // This is the state between the two steps: the whole text is there and no zero has been added.
  EXPECT_TRUE(Matches(Kind::kFiller, filler.substr(0, DecoyForm::kFillerTextLength)));
}

TEST_F(DecoyFormTest, WhatOthersPutAtADecoysNameIsNot) {
  const std::string pdf = Decoy(Kind::kPdf, 5);
  const std::string docx = Decoy(Kind::kDocx, 5);
  const std::string filler = Decoy(Kind::kFiller, 5);
  // Stands in for an encryptor: XORs each byte with bits 16 to 23 of a linear congruential
  // generator and keeps the length. The start value is fixed, so the result is the same on each
  // run. The first state is 7 * 1103515245 + 12345, which wraps to 3429651764; shifted right by 16
  // it is 0xCC6C, so the first byte is XORed with 0x6C and the '%' of a PDF becomes 'I'. The
  // argument is a copy, so the decoy itself stays intact for the other cases.
  const auto encrypted = [](std::string bytes) {
    unsigned state = 7;
    for (char& c : bytes) c = static_cast<char>(c ^ ((state = state * 1103515245 + 12345) >> 16));
    return bytes;
  };
  std::string pdfBadOffset = pdf;
  // "startxref\n" is 10 characters long, so this is the first digit of the offset. Flipping the
  // lowest bit turns a digit into another digit, such as '4' into '5', so the PDF stays well
  // formed and only the offset's value is wrong.
  pdfBadOffset[pdfBadOffset.rfind("startxref\n") + 10] ^= 1;
  std::string fillerMarked = filler;
  fillerMarked[filler.size() / 2] = 'x';
  std::string fillerSpaced = filler;
  fillerSpaced[100] = ' ';
  std::vector<std::string> ourParts(DocxDocument::kPartNames.begin(),
                                    DocxDocument::kPartNames.end());
  std::vector<std::string> ourPartsAndOneMore = ourParts;
  ourPartsAndOneMore.push_back("customXml/item1.xml");
  std::vector<std::string> contentTypesFirst = ourParts;
  // Rotating through reverse iterators by one moves the last name to the front and shifts the
  // others back: a, b, c becomes c, a, b. The set of parts stays the same and only their order
  // differs.
  std::rotate(contentTypesFirst.rbegin(), contentTypesFirst.rbegin() + 1, contentTypesFirst.rend());

  struct Case {
    const char* name;
    Kind kind;
    std::string bytes;
  };
  // The two size cases lie one byte outside the filler's limits: one is cut to kFillerBaseSize - 1
  // bytes, the other padded with zeros to kFillerMaxSize + 1. The comment case replaces the last
  // two bytes of the ZIP end record, the comment length, with a length of 2 and the text "xy"; the
  // explicit 4 is needed because the second byte is zero and would end a C string.
  const Case cases[] = {
      {"a user's note", Kind::kFiller, "my notes\n"},
      {"a short word", Kind::kFiller, "hunter2"},
      {"the filler written over in the middle", Kind::kFiller, fillerMarked},
      {"the filler's text edited", Kind::kFiller, fillerSpaced},
      {"the filler one byte short", Kind::kFiller,
       filler.substr(0, DecoyForm::kFillerBaseSize - 1)},
      {"the filler encrypted", Kind::kFiller, encrypted(filler)},
      {"the filler grown", Kind::kFiller,
       filler + std::string(DecoyForm::kFillerMaxSize + 1 - filler.size(), '\0')},
      {"another program's PDF", Kind::kPdf,
       "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<< /Type /Catalog >>\nendobj\nxref\n0 1\n"
       "trailer\n<< >>\nstartxref\n38\n%%EOF\n"},
      {"the PDF with a wrong table offset", Kind::kPdf, pdfBadOffset},
      {"the PDF encrypted", Kind::kPdf, encrypted(pdf)},
      {"the PDF as a user's text", Kind::kPdf, "%PDF notes\n"},
      {"a package of another program", Kind::kDocx, Archive(contentTypesFirst)},
      {"a package with another part", Kind::kDocx, Archive(ourPartsAndOneMore)},
      {"the package encrypted", Kind::kDocx, encrypted(docx)},
      {"the package with a comment", Kind::kDocx,
       docx.substr(0, docx.size() - 2) + std::string("\x02\x00xy", 4)},
  };
  for (const Case& c : cases) EXPECT_FALSE(Matches(c.kind, c.bytes)) << c.name;
  // Our part names in our order, but not our parts' local headers: still a
  // complete package whose directory is ours, which only a copy of a decoy
  // has, so it counts as one.
  EXPECT_TRUE(Matches(Kind::kDocx, Archive(ourParts)));
}

TEST(DecoyFormKind, ChosenByTheExtensionInAnyLetterCase) {
  using Korvane::Utils::String;
  EXPECT_EQ(DecoyForm::KindOfExtension(String(".PDF")), Kind::kPdf);
  EXPECT_EQ(DecoyForm::KindOfExtension(String(".docx")), Kind::kDocx);
  // An extension that is neither PDF nor DOCX, and an empty one, fall back to the filler.
  EXPECT_EQ(DecoyForm::KindOfExtension(String(".xlsx")), Kind::kFiller);
  EXPECT_EQ(DecoyForm::KindOfExtension(String("")), Kind::kFiller);
  EXPECT_EQ(DecoyForm::KindOfPath(String("c:\\users\\a\\x k7.pdf")), Kind::kPdf);
  EXPECT_EQ(DecoyForm::KindOfPath(String("c:\\users\\a\\x k7.docx")), Kind::kDocx);
  EXPECT_EQ(DecoyForm::KindOfPath(String("c:\\tolodecoyfile")), Kind::kFiller);
  // The dot belongs to a folder's name, so the path has no extension although it contains ".pdf".
  EXPECT_EQ(DecoyForm::KindOfPath(String("c:\\a.pdf\\file")), Kind::kFiller);
}

}  // namespace
