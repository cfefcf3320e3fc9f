// A folder of its own under the system's temporary folder, for a test that
// works with files: made empty (readable by its owner only on POSIX) when the
// object is made, removed with everything in it when the object ends. The
// object owns the folder; it is neither copied nor moved. Construction throws
// std::runtime_error when no folder can be made.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace TestSupport {

class TempFolder {
 public:
  // The folder is named "<prefix>-" and a unique suffix.
  explicit TempFolder(const std::string& prefix);
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& Path() const { return path; }
  // The path of `name` in the folder (nothing is made).
  std::filesystem::path File(std::string_view name) const { return path / name; }

 private:
  std::filesystem::path path;
};

}  // namespace TestSupport
