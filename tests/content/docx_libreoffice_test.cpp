// LibreOffice converts a decoy package: the slowest reader, kept in its own
// executable under the "slow" label.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "content/docx_document.h"
#include "tests/content/docx_test_package.h"
#include "tests/content/reader_tools.h"

namespace {

using ContentTests::RunCommand;
using ContentTests::ShellQuote;

// Takes a package from DocxDocument through LibreOffice to the PDF tools. Each stage needs the
// file made by the one before, so the checks between them are fatal.
TEST(DocxLibreOffice, ConvertsTheDecoyToOnePageHoldingTheParagraph) {
  if (!ContentTests::ProgramAvailable("soffice")) {
    GTEST_SKIP() << "soffice is not installed (Debian: libreoffice-writer-nogui)";
  }
  ContentTests::ScratchDrive drive;
  ContentTests::ScratchDirectory profile;
  const ContentTests::DecoyValues values;
  QMT::Module::DocxDocument document;
  // The document is given the Windows-form path, while the converter below gets the native path of
  // the same file. The two meet only while `drive` exists, so it is created before the document is
  // written.
  document.SetPath(
      Korvane::Utils::String(ContentTests::ScratchDrive::WindowsPath("decoy.docx").c_str()));
  ContentTests::FillAsDecoy(document, values);
  document.Write();

  const auto conversion = ContentTests::ConvertWithLibreOffice(drive.NativePath("decoy.docx"),
                                                               "pdf", drive.Root(), profile.Path());
  ASSERT_EQ(conversion.exitCode, 0) << conversion.output;
  const auto pdf = drive.NativePath("decoy.pdf");
  // The exit code alone does not show that a file was produced, so its presence is checked before
  // the PDF tools are run on it.
  ASSERT_TRUE(std::filesystem::exists(pdf)) << conversion.output;

  const auto info = RunCommand("pdfinfo " + ShellQuote(pdf.string()));
  ASSERT_EQ(info.exitCode, 0) << info.output;
  EXPECT_EQ(ContentTests::ReportField(info.output, "Pages"), "1") << info.output;

  // The paragraph is one long word, which the layout may break over lines.
  const std::string text = ContentTests::WithoutWhiteSpace(
      RunCommand("pdftotext " + ShellQuote(pdf.string()) + " -").output);
  EXPECT_NE(text.find(values.paragraph), std::string::npos) << text;
}

}  // namespace
