// Writing DOCX packages for tests: the values a decoy carries, and a scratch
// drive so that packages can be written at Windows-form paths.
//
// `ScratchDrive` on POSIX remaps drive C: onto a scratch directory for its
// lifetime and restores the default when it goes. On Windows, where C: is
// the system's, it is a folder of the process's own in the temporary
// folder, the same for every ScratchDrive of the process, so that its paths
// are known before it exists. Only one may exist at a time, on one thread.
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

  // The Windows-form path of `name` on the drive ("C:\<name>" on POSIX) and
  // the native path it maps to.
  static std::string WindowsPath(const std::string& name);
  std::filesystem::path NativePath(const std::string& name) const { return Root() / name; }
  const std::filesystem::path& Root() const;

 private:
#if defined(_WIN32)
  static const std::filesystem::path& ProcessFolder();
#else
  ScratchDirectory scratch;
#endif
};

// A python-docx capable interpreter; empty when none was found at configure
// time.
std::string DocxPython();

}  // namespace ContentTests
