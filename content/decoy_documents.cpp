#include "content/decoy_documents.h"

#include <cstdlib>

#include "content/decoy_form.h"

namespace QMT::Module::DecoyDocuments {
namespace {

using Korvane::Utils::String;

constexpr const char* kTimestamp = "2022-09-27T20:33:00Z";
constexpr const char* kRevision = "1";
constexpr uint32_t kTitleLength = 10;
constexpr uint32_t kParagraphLength = 123;
constexpr uint32_t kFirstPageLength = 50;
constexpr uint32_t kSecondPageLength = 20;

}  // namespace

void FillPdf(PdfDocument& pdf) {
  String text;
  text.Grow(kFirstPageLength);
  text.FillRandom();
  pdf.AddPage(text);
  text.Clear();
  text.Grow(kSecondPageLength);
  text.FillRandom();
  pdf.AddPage(text);
}

void SetDocxValues(DocxDocument& docx, const String& title, const String& creator,
                   const String& paragraph) {
  docx.SetTitle(title);
  docx.SetCreator(creator);
  docx.SetLastModifiedBy(creator);
  docx.SetCreated(String(kTimestamp));
  docx.SetModified(String(kTimestamp));
  docx.SetRevision(String(kRevision));
  docx.SetSubject(String(""));
  docx.SetKeywords(String(""));
  docx.SetDescription(String(""));
  docx.SetPages(1);
  docx.SetWords(1);
  docx.SetLines(1);
  docx.SetParagraphs(1);
  docx.SetCharacters(static_cast<int32_t>(kParagraphLength));
  docx.SetCharactersWithSpaces(0);
  docx.AddParagraph(paragraph);
}

void FillDocx(DocxDocument& docx) {
  // One string serves all three texts: Clear keeps the room that Grow
  // reserved, so the creator is as long as the title.
  String text;
  text.Grow(kTitleLength);
  text.FillRandom();
  const String title = text;
  text.Clear();
  text.FillRandom();
  const String creator = text;
  text.Clear();
  text.Grow(kParagraphLength);
  text.FillRandom();
  SetDocxValues(docx, title, creator, text);
}

bool WriteFiller(Korvane::OS::File& file) {
  String text;
  text.Grow(DecoyForm::kFillerTextLength);
  text.FillRandom();
  const bool written = file.Write(text.GetText(), text.Len(), nullptr);
  // Fifteen bits whatever the C runtime's RAND_MAX, so that a 31-bit
  // generator does not make fillers longer than the form allows.
  const uint32_t draw = static_cast<uint32_t>(std::rand()) & DecoyForm::kFillerDrawMask;
  return file.Resize(DecoyForm::kFillerBaseSize + draw) && written;
}

}  // namespace QMT::Module::DecoyDocuments
