// A temporary folder per test that stands in for drive C: and the host data
// folder, so the OS layer's tests never touch the real system folders.
//
// Layout: <sandbox>/c is the root of C:, <sandbox>/c/Users the profile root,
// <sandbox>/data the data folder. The destructor restores the platform
// settings to their defaults, disarms every fault and removes the folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "qmt/fault_switch.h"
#include "qmt/platform.h"
#include "tests/support/temp_folder.h"

namespace OsTest {

class Sandbox {
 public:
  Sandbox() : folder("korvane-os"), base(folder.Path().string()) {
    std::filesystem::create_directories(Drive() + "/Users");
    std::filesystem::create_directories(Data());
    Korvane::Platform::SetDriveRoot('C', Drive().c_str());
    Korvane::Platform::SetDataFolder(Data().c_str());
    Korvane::Platform::SetProfileRoot(Profiles().c_str());
  }
  ~Sandbox() {
    Korvane::Platform::DisarmFaults();
    Korvane::Platform::SetDriveRoot('C', nullptr);
    Korvane::Platform::SetDataFolder(nullptr);
    Korvane::Platform::SetProfileRoot(nullptr);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& Base() const { return base; }
  std::string Drive() const { return base + "/c"; }
  // The native path of `relative` below the drive root.
  std::string InDrive(const std::string& relative) const { return Drive() + "/" + relative; }
  std::string Profiles() const { return base + "/c/Users"; }
  std::string Data() const { return base + "/data"; }

  // Creates a folder (and its parents) below the sandbox; answers its path.
  std::string Folder(const std::string& relative) const {
    std::filesystem::create_directories(base + "/" + relative);
    return base + "/" + relative;
  }
  // Writes a file below the sandbox; answers its path.
  std::string WriteFile(const std::string& relative, const std::string& content) const {
    const std::string path = base + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

 private:
  TestSupport::TempFolder folder;
  std::string base;
};

// The whole content of a file, or "<missing>".
inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#if !defined(_WIN32)
// True when something (a dangling link included) is at the path.
inline bool EntryExists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}
#endif

}  // namespace OsTest
