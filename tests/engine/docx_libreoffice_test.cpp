// LibreOffice opens the .docx decoys a planting run wrote: the slowest
// reader, kept in its own executable under the "slow" label.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include "tests/content/reader_tools.h"
#include "tests/engine/engine_harness.h"

namespace {

TEST(PlantedDocxDecoys, LibreOfficeConvertsEachToOnePageOfText) {
  if (!ContentTests::ProgramAvailable("soffice")) {
    GTEST_SKIP() << "soffice is not installed (Debian: libreoffice-writer-nogui)";
  }
  EngineTests::ModuleUnderTest harness;
  harness.WriteRules(EngineTests::ExampleRules());
  // Taken before the module starts, so that `Added` later yields just what the planting run
  // created.
  const EngineTests::FileTree before = harness.DriveSnapshot();
  ASSERT_TRUE(harness.Start());
  harness.Configure(1);

  // Both folders outlive the loop: the conversions share one profile, and each output is found by
  // its decoy's stem.
  ContentTests::ScratchDirectory profile;
  ContentTests::ScratchDirectory converted;
  int checked = 0;
  for (const std::string& file : EngineTests::Added(before, harness.DriveSnapshot())) {
    if (!file.ends_with(".docx")) continue;
    const std::filesystem::path decoy = std::filesystem::path(harness.DriveRoot()) / file;
    const auto conversion =
        ContentTests::ConvertWithLibreOffice(decoy, "txt:Text", converted.Path(), profile.Path());
    ASSERT_EQ(conversion.exitCode, 0) << conversion.output;
    std::string text = ContentTests::WithoutWhiteSpace(
        ContentTests::ReadWholeFile(converted.File(decoy.stem().string() + ".txt")));
    // A UTF-8 byte order mark is three bytes that are neither text nor alphanumeric; left in, it
    // would make the size 126 instead of 123 and fail the character check.
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    EXPECT_EQ(text.size(), 123u) << file << ": " << text;
    EXPECT_TRUE(
        std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isalnum(c) != 0; }))
        << file << ": " << text;
    ++checked;
  }
  // Without a minimum, a run that planted no .docx files would skip the loop body and pass.
  EXPECT_GE(checked, 4);
}

}  // namespace
