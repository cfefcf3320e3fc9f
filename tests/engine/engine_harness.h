// What the end-to-end engine tests share: a loaded module driven through the
// test host in a sandbox drive, the registry file read back independently of
// the module, and snapshots of the files in the sandbox.
//
// `ModuleUnderTest` owns one sandbox, one loaded library and one module
// object; only one may exist at a time (the sandbox installs process-wide
// platform settings). Its calls are made on the test's thread unless a test
// shares `Module()` with threads of its own, which the module allows for
// `OnEvent` only.
//
// Paths: "relative" paths are below the sandbox drive with '/' separators, as
// the sandbox's `WriteFile` takes them; "Windows" paths are the "C:\..." form
// the module works in, which on Windows lie below the sandbox drive's folder
// (`TestHost::Sandbox::WindowsDrive`). The marker decoy ("tolodecoyfile")
// is the one file the module keeps at the root of the system's drive C: on
// Windows; snapshots and `WindowsPath` take it as the relative path
// "tolodecoyfile" on both platforms. Decoy paths compare in lower case, as
// the registry keeps them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/host/test_host.h"

namespace EngineTests {

// Relative path below the drive -> file content.
using FileTree = std::map<std::string, std::string>;

// Every regular file below `root` (recursively) with its content.
FileTree Snapshot(const std::string& root);
// What tells `now` from `expected`, one line per path ("missing: p",
// "added: p", "changed: p"); empty when the trees are equal byte for byte.
std::vector<std::string> Differences(const FileTree& expected, const FileTree& now);
// The relative paths in `after` that are not in `before`.
std::set<std::string> Added(const FileTree& before, const FileTree& after);

// The sandbox drive's Windows form + `relative` with '\' separators
// (lower-cased in ASCII when asked), for the sandbox that exists now.
std::string WindowsPath(const std::string& relative, bool lowerCase = false);
// `WindowsPath(relative)` as a JSON string's content, for rules texts.
std::string RulesPath(const std::string& relative);

// `rulesText` with its literal folders of drive C: ("C:\\R1" in the JSON
// text) moved onto the sandbox drive that exists now. POSIX maps C: onto
// the sandbox in the platform settings, so the text stays as it is there;
// on Windows the sandbox drive is a folder of its own. A name already on the
// sandbox drive stays, so mapping twice changes nothing.
std::string OnSandboxDrive(const std::string& rulesText);

// The names (UTF-8) of the entries directly in the platform folder
// `folder` (UTF-8), found by the system's own listing on Windows
// (FindFirstFileW on the \\?\ form, which takes any length), since the
// MinGW library's listing of a long folder does not list that folder.
std::set<std::string> NamesIn(const std::string& folder);
// `relative` (UTF-8) made into the platform's path type.
std::filesystem::path PlatformPath(const std::string& utf8);

std::string ReadWholeFile(const std::string& path);
// The example rules shipped in examples/.
std::string ExampleRules();

// The decoy paths a registry file lists, read from a copy of the file with
// the registry's parameters; nullopt when the store refuses to load it.
std::optional<std::set<std::string>> ReadRegistry(const std::string& registryFile);

// A record of one of the kinds whose path offset lives at byte 44 (38-42,
// 45, 52) or at the unaligned byte 85 (46-51), built with the literal
// offsets; `firstWord` fills bytes 0-7 (bits 0-9 must hold the kind).
std::vector<uint8_t> PathEvent(uint64_t firstWord, const std::string& path, uint16_t pathOffset);
// A kind-405 record: verdict cell address at 20, the writable field at 28,
// the path text at 38.
std::vector<uint8_t> QueryEvent(const std::string& path, uint32_t* verdictCell, uint32_t writable);

// A module in a sandbox with the profiles alice (the current user), bob and
// Public, attached and started by `Start`.
class ModuleUnderTest {
 public:
  ModuleUnderTest();
  ~ModuleUnderTest();
  ModuleUnderTest(const ModuleUnderTest&) = delete;
  ModuleUnderTest& operator=(const ModuleUnderTest&) = delete;

  // Init, Attach and Start; false when any step fails.
  bool Start();
  // Init and Attach only: the registry stays closed.
  bool Attach() { return hosted.Attach(); }
  // Configure with a settings source answering `mode`
  // (FixedSettings::kWritesNothing: the host writes nothing).
  void Configure(int mode);
  // Destroys the module (releasing its memory) and uninitialises the
  // library; idempotent.
  void Destroy();

  // Writes the rules file with `OnSandboxDrive(text)`.
  void WriteRules(const std::string& text) const;
  // `count` small files of the users' own, spread over their folders.
  void PlantUserFiles(int count) const;

  QMT::Module::Interface* Module() const { return hosted.Module(); }
  TestHost::Sandbox& Box() { return sandbox; }
  TestHost::CountingAllocator& Allocator() { return hosted.Allocator(); }
  TestHost::RecordingReporter& Reporter() { return hosted.Reporter(); }
  std::string DriveRoot() const { return sandbox.Drive(); }
  // The platform path of a relative path (the marker: at the root of the
  // system's drive on Windows).
  std::string NativePath(const std::string& relative) const;
  std::string RegistryFile() const;
  // The drive's files except the rules file, which tests rewrite between
  // configurations.
  FileTree DriveSnapshot() const;

  // True for a hit of a kind-40 event on `windowsPath`.
  bool Touch(const std::string& windowsPath) const;

  // Starts the module and plants (mode 1) in a child process (forked on
  // POSIX, this program started again on Windows) that then ends without
  // destroying it, as a crashing host would: only the decoys and the
  // registry file are left. True when the child planted and ended well.
  bool PlantInACrashingHost();

 private:
  TestHost::Sandbox sandbox;
  TestHost::HostedModule hosted;
};

}  // namespace EngineTests
