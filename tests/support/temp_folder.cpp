#include "tests/support/temp_folder.h"

#include <stdexcept>
#include <system_error>

#if defined(_WIN32)
#include <random>
#else
#include <stdlib.h>
#endif

namespace TestSupport {

TempFolder::TempFolder(const std::string& prefix) {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
#if defined(_WIN32)
  // No mkdtemp: try random names until one is new (creating a folder fails
  // when it exists, so two tests never share one).
  std::random_device random;
  for (int attempt = 0; attempt < 100 && path.empty(); ++attempt) {
    const std::filesystem::path candidate = base / (prefix + "-" + std::to_string(random()));
    std::error_code error;
    if (std::filesystem::create_directory(candidate, error)) path = candidate;
  }
  if (path.empty()) throw std::runtime_error("no temporary folder for " + prefix);
#else
  std::string pattern = (base / (prefix + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + prefix);
  path = pattern;
#endif
}

TempFolder::~TempFolder() {
  std::error_code ignored;
#if defined(_WIN32)
  // In the long form, so that what lies deeper than 260 characters (the
  // long-path tests' folders) goes too.
  std::wstring longForm = std::filesystem::absolute(path, ignored).wstring();
  for (wchar_t& c : longForm) {
    if (c == L'/') c = L'\\';
  }
  std::filesystem::remove_all(L"\\\\?\\" + longForm, ignored);
#else
  std::filesystem::remove_all(path, ignored);
#endif
}

}  // namespace TestSupport
