// Running the external readers that check produced files, and scratch space
// for the files they read.
//
// `RunCommand` runs one shell command line and captures its standard output
// and standard error together. `ScratchDirectory` is a TempFolder
// (tests/support/temp_folder.h) named after these tests. Both are for tests only; neither is
// thread-safe beyond using distinct objects on distinct threads.
#pragma once

#include "tests/support/temp_folder.h"

#include <filesystem>
#include <string>
#include <string_view>

// Skips the test on Windows, where the readers (Linux programs) cannot run;
// scripts/test-windows.sh checks the Windows build's documents with them.
#if defined(_WIN32)
#define DECOY_SKIP_WITHOUT_READERS() \
  GTEST_SKIP() << "the readers are Linux programs; scripts/test-windows.sh checks these files"
#else
#define DECOY_SKIP_WITHOUT_READERS() static_cast<void>(0)
#endif

namespace ContentTests {

struct CommandResult {
  int exitCode = -1;  // the command's exit status; -1 when it could not run
  std::string output;
};

CommandResult RunCommand(const std::string& commandLine);

// The value of an XPath 1.0 expression on an XML file as xmllint prints it,
// without its final line feed; the error text when xmllint fails.
std::string EvaluateXPath(const std::filesystem::path& file, const std::string& expression);

// The value of a "Key:   value" line in a reader's report (pdfinfo), without
// the padding; empty when no line has that key.
std::string ReportField(const std::string& report, std::string_view key);

// True when `program` is found on the search path.
bool ProgramAvailable(std::string_view program);

// `text` in single quotes for the shell.
std::string ShellQuote(std::string_view text);

// Converts `document` with LibreOffice (`soffice --convert-to format`) into
// `outputFolder`. It runs with its own user profile in `profile`, so that no
// other instance or stale profile interferes; a conversion that hangs is
// ended after four minutes.
CommandResult ConvertWithLibreOffice(const std::filesystem::path& document,
                                     const std::string& format,
                                     const std::filesystem::path& outputFolder,
                                     const std::filesystem::path& profile);

// `text` without its white space: a reader's layout may break a long word
// over lines.
std::string WithoutWhiteSpace(std::string text);

// A temporary folder of the content tests ("content-test-...").
class ScratchDirectory : public TestSupport::TempFolder {
 public:
  ScratchDirectory() : TempFolder("content-test") {}
};

void WriteWholeFile(const std::filesystem::path& path, std::string_view bytes);
std::string ReadWholeFile(const std::filesystem::path& path);

}  // namespace ContentTests
