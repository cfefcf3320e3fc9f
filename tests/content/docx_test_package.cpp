/*
 * Supplies what the DOCX tests share: repeatable decoy values, a helper that fills a document with
 * them, and the two platform variants of ScratchDrive. In both variants WindowsPath gives the path
 * a document is written to, and Root gives the folder where the test finds the result.
 */
#include "tests/content/docx_test_package.h"

#if defined(_WIN32)
#include <windows.h>
#endif

#include <filesystem>
#include <system_error>

#include "content/decoy_documents.h"
#include "qmt/platform.h"

namespace ContentTests {

using Korvane::Utils::String;

DecoyValues::DecoyValues() {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Starts at index 3 and steps by 7, giving "D", "K", "R" and so on. As 7 and 62 share no factor,
  // all 62 characters appear before the sequence repeats.
  for (size_t i = 0; i < 123; ++i) paragraph += alphabet[(i * 7 + 3) % alphabet.size()];
}

void FillAsDecoy(QMT::Module::DocxDocument& document, const DecoyValues& values) {
  QMT::Module::DecoyDocuments::SetDocxValues(document, String(values.title.c_str()),
                                             String(values.creator.c_str()),
                                             String(values.paragraph.c_str()));
}

#if defined(_WIN32)
const std::filesystem::path& ScratchDrive::ProcessFolder() {
  static const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      ("content-test-drive-" + std::to_string(GetCurrentProcessId()));
  return folder;
}

ScratchDrive::ScratchDrive() {
  // A folder of an earlier process with this identifier is stale.
  std::filesystem::remove_all(ProcessFolder());
  std::filesystem::create_directories(ProcessFolder());
}

ScratchDrive::~ScratchDrive() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(ProcessFolder(), ignored);
}

std::string ScratchDrive::WindowsPath(const std::string& name) {
  return (ProcessFolder() / name).string();
}

const std::filesystem::path& ScratchDrive::Root() const {
  return ProcessFolder();
}
#else
ScratchDrive::ScratchDrive() {
  Korvane::Platform::SetDriveRoot('C', scratch.Path().c_str());
}

ScratchDrive::~ScratchDrive() {
  // Runs before the member `scratch` is destroyed, so drive C: never refers to a directory that
  // has gone.
  Korvane::Platform::SetDriveRoot('C', nullptr);
}

std::string ScratchDrive::WindowsPath(const std::string& name) {
  return "C:\\" + name;
}

const std::filesystem::path& ScratchDrive::Root() const {
  return scratch.Path();
}
#endif

std::string DocxPython() {
  return DECOY_DOCX_PYTHON;
}

}  // namespace ContentTests
