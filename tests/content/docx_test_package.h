// Writing DOCX packages for tests: the values a decoy carries, and a drive
// "C:" mapped onto a scratch directory so that packages can be written at
// Windows-form paths.
//
// `ScratchDrive` remaps drive C: for its lifetime and restores the default
// when it goes; only one may exist at a time, on one thread.
#pragma once

#include <string>

#include "content/docx_document.h"
#include "tests/content/reader_tools.h"

namespace ContentTests {

// What a decoy package varies: two random texts and the paragraph.
struct DecoyValues {
  std::string title = "Kq3ZtW8mLp";
  std::string creator = "Ra7Yc2Nd5X";
  std::string paragraph;  // 123 letters and digits unless set
  DecoyValues();
};

// Sets every property, count and the paragraph as decoy creation does.
void FillAsDecoy(QMT::Module::DocxDocument& document, const DecoyValues& values);

class ScratchDrive {
 public:
  ScratchDrive();
  ~ScratchDrive();
  ScratchDrive(const ScratchDrive&) = delete;
  ScratchDrive& operator=(const ScratchDrive&) = delete;

  // "C:\<name>" and the native path it maps to.
  static std::string WindowsPath(const std::string& name) { return "C:\\" + name; }
  std::filesystem::path NativePath(const std::string& name) const { return scratch.File(name); }
  const std::filesystem::path& Root() const { return scratch.Path(); }

 private:
  ScratchDirectory scratch;
};

// A python-docx capable interpreter; empty when none was found at configure
// time.
std::string DocxPython();

}  // namespace ContentTests
