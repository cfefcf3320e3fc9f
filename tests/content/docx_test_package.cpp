#include "tests/content/docx_test_package.h"

#include "content/decoy_documents.h"
#include "qmt/platform.h"

namespace ContentTests {

using Korvane::Utils::String;

DecoyValues::DecoyValues() {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (size_t i = 0; i < 123; ++i) paragraph += alphabet[(i * 7 + 3) % alphabet.size()];
}

void FillAsDecoy(QMT::Module::DocxDocument& document, const DecoyValues& values) {
  QMT::Module::DecoyDocuments::SetDocxValues(document, String(values.title.c_str()),
                                             String(values.creator.c_str()),
                                             String(values.paragraph.c_str()));
}

ScratchDrive::ScratchDrive() {
  Korvane::Platform::SetDriveRoot('C', scratch.Path().c_str());
}

ScratchDrive::~ScratchDrive() {
  Korvane::Platform::SetDriveRoot('C', nullptr);
}

std::string DocxPython() {
  return DECOY_DOCX_PYTHON;
}

}  // namespace ContentTests
