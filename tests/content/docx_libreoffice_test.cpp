// LibreOffice converts a decoy package: the slowest reader, kept in its own
// executable under the "slow" label.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "docx_document.h"
#include "docx_test_package.h"
#include "reader_tools.h"

namespace {

using ContentTests::RunCommand;
using ContentTests::ShellQuote;

constexpr int kConversionTimeoutSeconds = 240;

TEST(DocxLibreOffice, ConvertsTheDecoyToOnePageHoldingTheParagraph) {
  if (!ContentTests::ProgramAvailable("soffice")) {
    GTEST_SKIP() << "soffice is not installed (Debian: libreoffice-writer-nogui)";
  }
  ContentTests::ScratchDrive drive;
  ContentTests::ScratchDirectory profile;
  const ContentTests::DecoyValues values;
  QMT::Module::DocxDocument document;
  document.SetPath(
      Korvane::Utils::String(ContentTests::ScratchDrive::WindowsPath("decoy.docx").c_str()));
  ContentTests::FillAsDecoy(document, values);
  document.Write();

  // An own user profile, so that no other soffice instance or stale profile
  // interferes; the timeout ends a conversion that hangs.
  const auto conversion = RunCommand(
      "timeout " + std::to_string(kConversionTimeoutSeconds) + " soffice " +
      ShellQuote("-env:UserInstallation=file://" + profile.Path().string()) +
      " --headless --norestore --convert-to pdf --outdir " + ShellQuote(drive.Root().string()) +
      " " + ShellQuote(drive.NativePath("decoy.docx").string()));
  ASSERT_EQ(conversion.exitCode, 0) << conversion.output;
  const auto pdf = drive.NativePath("decoy.pdf");
  ASSERT_TRUE(std::filesystem::exists(pdf)) << conversion.output;

  const auto info = RunCommand("pdfinfo " + ShellQuote(pdf.string()));
  ASSERT_EQ(info.exitCode, 0) << info.output;
  EXPECT_EQ(ContentTests::ReportField(info.output, "Pages"), "1") << info.output;

  // The paragraph is one long word, which the layout may break over lines.
  std::string text = RunCommand("pdftotext " + ShellQuote(pdf.string()) + " -").output;
  text.erase(std::remove_if(text.begin(), text.end(),
                            [](unsigned char c) { return std::isspace(c) != 0; }),
             text.end());
  EXPECT_NE(text.find(values.paragraph), std::string::npos) << text;
}

}  // namespace
