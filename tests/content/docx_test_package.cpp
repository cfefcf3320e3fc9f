#include "docx_test_package.h"

#include "qmt/platform.h"

namespace ContentTests {

using Korvane::Utils::String;

DecoyValues::DecoyValues() {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (size_t i = 0; i < 123; ++i) paragraph += alphabet[(i * 7 + 3) % alphabet.size()];
}

void FillAsDecoy(QMT::Module::DocxDocument& document, const DecoyValues& values) {
  document.SetTitle(String(values.title.c_str()));
  document.SetCreator(String(values.creator.c_str()));
  document.SetLastModifiedBy(String(values.creator.c_str()));
  document.SetCreated(String("2022-09-27T20:33:00Z"));
  document.SetModified(String("2022-09-27T20:33:00Z"));
  document.SetRevision(String("1"));
  document.SetSubject(String(""));
  document.SetKeywords(String(""));
  document.SetDescription(String(""));
  document.SetPages(1);
  document.SetWords(1);
  document.SetLines(1);
  document.SetParagraphs(1);
  document.SetCharacters(123);
  document.SetCharactersWithSpaces(0);
  document.AddParagraph(String(values.paragraph.c_str()));
}

ScratchDrive::ScratchDrive() {
  Korvane::Platform::SetDriveRoot('C', scratch_.Path().c_str());
}

ScratchDrive::~ScratchDrive() {
  Korvane::Platform::SetDriveRoot('C', nullptr);
}

std::string DocxPython() {
  return DECOY_DOCX_PYTHON;
}

}  // namespace ContentTests
