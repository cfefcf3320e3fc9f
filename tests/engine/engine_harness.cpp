/*
 * Hosts one module in a sandbox drive, turns relative paths into the forms that the module and its
 * JSON rules use, builds raw event records and compares file snapshots. The constructor publishes
 * the sandbox's drive in `currentWindowsDrive`, which the free path functions read, so they give
 * sandbox paths only while a `ModuleUnderTest` exists. A usual run writes the rules, calls `Start`
 * and then `Configure`, and sends events with `Touch` or with records from `PathEvent` and
 * `QueryEvent`. `PlantInACrashingHost` plants in a child process that ends abruptly instead.
 */
#include "tests/engine/engine_harness.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#if defined(_WIN32)
#include <gtest/gtest.h>
#include <windows.h>
#endif

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string_view>

#include "qmt/event_record.h"
#include "qmt/fault_switch.h"
#include "qmt/platform.h"
#include "tests/support/registry_file.h"

namespace EngineTests {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUserFolders[] = {"Documents", "Downloads", "Desktop", "Pictures"};
constexpr const char* kMarker = "tolodecoyfile";

// The Windows form of the drive root of the sandbox that exists now.
std::string currentWindowsDrive = "C:\\";

}  // namespace

FileTree Snapshot(const std::string& root) {
  FileTree tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // `is_regular_file` follows links, so the second test is what keeps a link to a file out of
    // the tree.
    if (entry.is_regular_file() && !entry.is_symlink()) {
      // UTF-8 with '/' separators on both platforms.
      const std::u8string relative = fs::relative(entry.path(), root).generic_u8string();
      std::ifstream in(entry.path(), std::ios::binary);
      tree[std::string(relative.begin(), relative.end())] =
          std::string(std::istreambuf_iterator<char>(in), {});
    }
  }
  return tree;
}

// Missing and changed paths come first, in path order, and added ones follow, so equal inputs give
// the same list each time.
std::vector<std::string> Differences(const FileTree& expected, const FileTree& now) {
  std::vector<std::string> differences;
  for (const auto& [path, content] : expected) {
    const auto found = now.find(path);
    if (found == now.end()) {
      differences.push_back("missing: " + path);
    } else if (found->second != content) {
      differences.push_back("changed: " + path);
    }
  }
  for (const std::string& path : Added(expected, now)) differences.push_back("added: " + path);
  return differences;
}

std::set<std::string> Added(const FileTree& before, const FileTree& after) {
  std::set<std::string> added;
  for (const auto& [path, content] : after) {
    if (!before.contains(path)) added.insert(path);
  }
  return added;
}

std::string WindowsPath(const std::string& relative, bool lowerCase) {
  // The marker lies at the root of C: whatever the sandbox drive is, so it alone bypasses
  // `currentWindowsDrive`.
  std::string path = (relative == kMarker ? std::string("C:\\") : currentWindowsDrive) + relative;
  for (char& c : path) {
    if (c == '/') c = '\\';
    // Only ASCII capitals change; the bytes of a multi-byte UTF-8 character are outside A-Z and
    // pass through whole.
    if (lowerCase && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return path;
}

std::string RulesPath(const std::string& relative) {
  std::string escaped;
  for (const char c : WindowsPath(relative)) {
    // A path C:\Target becomes C:\\Target, which a JSON parser reads back as the single-backslash
    // form.
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string OnSandboxDrive(const std::string& rulesText) {
#if defined(_WIN32)
  const std::string drive = RulesPath("");
  constexpr std::string_view kLiteralDrive = "C:\\\\";  // C:\\ as the JSON text has it
  std::string mapped;
  size_t copied = 0;
  // Each quote is tried as the start of a string; a closing quote drops out because no drive text
  // follows it. With a sandbox drive escaped as C:\\box\\, the text "C:\\R1" becomes
  // "C:\\box\\R1". `copied` marks the end of the input already handled, so skipped strings are
  // carried over by the next append or by the final return.
  for (size_t quote = rulesText.find('"'); quote != std::string::npos;
       quote = rulesText.find('"', quote + 1)) {
    const size_t start = quote + 1;
    const std::string_view rest = std::string_view(rulesText).substr(start);
    if (rest.size() < kLiteralDrive.size() ||
        std::toupper(static_cast<unsigned char>(rest[0])) != 'C' ||
        rest.substr(1, kLiteralDrive.size() - 1) != kLiteralDrive.substr(1) ||
        rest.starts_with(drive)) {
      continue;
    }
    mapped.append(rulesText, copied, start - copied);
    mapped += drive;
    copied = start + kLiteralDrive.size();
  }
  return mapped + rulesText.substr(copied);
#else
  return rulesText;
#endif
}

std::filesystem::path PlatformPath(const std::string& utf8) {
  // The char8_t string tells the path type that the bytes are UTF-8; on Windows a plain char
  // string would be read in the active code page.
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::set<std::string> NamesIn(const std::string& folder) {
  std::set<std::string> names;
#if defined(_WIN32)
  std::wstring pattern = PlatformPath(folder).wstring();
  for (wchar_t& c : pattern) {
    if (c == L'/') c = L'\\';
  }
  pattern = L"\\\\?\\" + pattern + L"\\*";
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::u8string utf8 = fs::path(name).u8string();
    names.emplace(utf8.begin(), utf8.end());
  } while (FindNextFileW(search, &found));
  FindClose(search);
#else
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
#endif
  return names;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string ExampleRules() {
  return ReadWholeFile(DECOY_EXAMPLE_RULES);
}

std::optional<std::set<std::string>> ReadRegistry(const std::string& registryFile) {
  // No file counts as an empty registry, which differs from nullopt, a file that the store
  // refuses.
  if (!fs::exists(registryFile)) return std::set<std::string>{};
  // The store takes Windows-form paths; "${P}" is the host data folder.
  const fs::path copy = fs::path(Korvane::Platform::DataFolder()) / "registry-copy-for-reading.db";
  fs::copy_file(registryFile, copy, fs::copy_options::overwrite_existing);
  auto decoys = TestSupport::RegistryDecoys("${P}\\registry-copy-for-reading.db");
  fs::remove(copy);
  return decoys;
}

std::vector<uint8_t> PathEvent(uint64_t firstWord, const std::string& path, uint16_t pathOffset) {
  // At least 96 bytes keeps the offset field, at byte 44 or 85, inside the buffer even for a short
  // path. The extra byte holds the path's terminating zero.
  std::vector<uint8_t> bytes(std::max<size_t>(pathOffset + path.size() + 1, 96), 0);
  std::memcpy(bytes.data(), &firstWord, sizeof firstWord);
  const uint32_t kind = static_cast<uint32_t>(firstWord) & QMT::Module::EventLayout::kKindMask;
  const size_t field = QMT::Module::EventLayout::PathOffsetFieldOf(kind);
  // The offset is stored low byte first, one byte at a time because the field may be unaligned:
  // 346 (0x015A) gives 0x5A, then 0x01.
  bytes[field] = static_cast<uint8_t>(pathOffset & 0xFF);
  bytes[field + 1] = static_cast<uint8_t>(pathOffset >> 8);
  std::memcpy(bytes.data() + pathOffset, path.c_str(), path.size() + 1);
  return bytes;
}

std::vector<uint8_t> QueryEvent(const std::string& path, uint32_t* verdictCell, uint32_t writable) {
  std::vector<uint8_t> bytes(QMT::Module::EventLayout::kQueryPath + path.size() + 1, 0);
  const uint32_t kind = QMT::Module::kEventKindQuery;
  std::memcpy(bytes.data(), &kind, sizeof kind);
  // The record holds just the address, so the caller's cell must stay alive until `OnEvent` has
  // returned. Going through `uintptr_t` widens it to the field's eight bytes on 32-bit builds too.
  const uint64_t cell = reinterpret_cast<uintptr_t>(verdictCell);
  std::memcpy(bytes.data() + QMT::Module::EventLayout::kVerdictCellAddress, &cell, sizeof cell);
  std::memcpy(bytes.data() + QMT::Module::EventLayout::kVerdictWritable, &writable,
              sizeof writable);
  std::memcpy(bytes.data() + QMT::Module::EventLayout::kQueryPath, path.c_str(), path.size() + 1);
  return bytes;
}

ModuleUnderTest::ModuleUnderTest() {
  sandbox.AddProfile("alice");
  sandbox.AddProfile("bob");
  sandbox.AddProfile("Public");
  Korvane::Platform::SetUserName("alice");
  currentWindowsDrive = sandbox.WindowsDrive();
#if defined(_WIN32)
  // A marker an earlier program left behind would hide this run's.
  std::error_code ignored;
  fs::remove(fs::path("C:\\") / kMarker, ignored);
#endif
}

ModuleUnderTest::~ModuleUnderTest() {
  // The module goes first, while the sandbox and the user name it ran with are still in place. The
  // members are then destroyed in reverse order, `hosted` before `sandbox`.
  Destroy();
  Korvane::Platform::SetUserName(nullptr);
  Korvane::Platform::DisarmFaults();
  currentWindowsDrive = "C:\\";
}

bool ModuleUnderTest::Start() {
  return hosted.Start();
}

void ModuleUnderTest::Configure(int mode) {
  hosted.Configure(mode);
}

void ModuleUnderTest::Destroy() {
  hosted.Stop();
}

void ModuleUnderTest::WriteRules(const std::string& text) const {
  // The temporary stream closes at the end of this statement, so the rules are on disk before the
  // caller goes on to `Start` or `Configure`.
  std::ofstream(sandbox.RulesFile(), std::ios::binary) << OnSandboxDrive(text);
}

void ModuleUnderTest::PlantUserFiles(int count) const {
  const char* users[] = {"alice", "bob"};
  for (int i = 0; i < count; ++i) {
    // Both indexes follow the parity of i, so alice gets Documents and Desktop, and bob gets
    // Downloads and Pictures. File 0 is "Invoice 0.pdf" in alice's Documents, and file 1 is
    // "zz_1.txt" in bob's Downloads.
    const std::string folder = std::string("Users/") + users[i % 2] + "/" + kUserFolders[i % 4];
    // Names that sort and look like the decoys around them, so that a stray
    // write or deletion by the module would land on them.
    const std::string name = (i % 3 == 0   ? "Invoice "
                              : i % 3 == 1 ? "zz_"
                                           : "a ") +
                             std::to_string(i) + (i % 2 == 0 ? ".pdf" : ".txt");
    std::string content = "own file " + std::to_string(i) + "\n";
    // Adds 0 to 600 bytes, so sizes and contents vary but repeat from run to run: file 8 gets 100
    // times 'i'.
    content.append(static_cast<size_t>(i % 7) * 100, static_cast<char>('a' + i % 26));
    sandbox.WriteFile(folder + "/" + name, content);
  }
  sandbox.WriteFile("Shared/team notes.txt", "shared notes");
  sandbox.WriteFile("Users/alice/Private/diary.txt", "dear diary");
}

FileTree ModuleUnderTest::DriveSnapshot() const {
  FileTree tree = Snapshot(sandbox.Drive());
  tree.erase(".decoyRules");
#if defined(_WIN32)
  // At the root of the system's drive, outside the sandbox drive.
  const fs::path marker = fs::path("C:\\") / kMarker;
  // Added under its relative name, so tests see the marker the same way on both platforms.
  if (fs::is_regular_file(marker)) tree[kMarker] = ReadWholeFile(marker.string());
#endif
  return tree;
}

std::string ModuleUnderTest::NativePath(const std::string& relative) const {
#if defined(_WIN32)
  return WindowsPath(relative);
#else
  return sandbox.Drive() + "/" + relative;
#endif
}

std::string ModuleUnderTest::RegistryFile() const {
  return sandbox.DataFolder() + "/decoymodule/decoy.db";
}

bool ModuleUnderTest::Touch(const std::string& windowsPath) const {
  // A named local keeps the bytes alive while the module reads them through the record pointer.
  const std::vector<uint8_t> record = PathEvent(40, windowsPath, 128);
  return hosted.Module()->OnEvent(TestHost::AsRecord(record));
}

#if defined(_WIN32)
namespace {

// The crashing host on Windows is this program started again with the
// variable naming the parent's data folder; the rest of the sandbox (the
// rules file, the drive named in it, the profile list the module is pointed
// at) is the parent's already. The child plants before any test runs and is
// terminated without destroying the module or unloading the library.
constexpr wchar_t kCrashingHostVariable[] = L"DECOY_CRASHING_HOST_DATA";
constexpr DWORD kCrashingHostWait = 240 * 1000;  // milliseconds

class CrashingHost : public ::testing::Environment {
 public:
  explicit CrashingHost(std::wstring dataFolder) : data(fs::path(dataFolder).string()) {}

  void SetUp() override {
    // The child builds no `ModuleUnderTest`, so the parent's data folder and user name have to be
    // set here before the module starts.
    Korvane::Platform::SetDataFolder(data.c_str());
    Korvane::Platform::SetUserName("alice");
    TestHost::HostedModule* host = new TestHost::HostedModule;  // never destroyed
    const bool started = host->Start();
    if (started) host->Configure(1);
    // Ends the process without running destructors, and the exit code tells the parent whether
    // planting was reached.
    TerminateProcess(GetCurrentProcess(), started ? 0 : 1);
  }

 private:
  std::string data;
};

// Registered only in the child, where it runs before the first test.
[[maybe_unused]] ::testing::Environment* const crashingHost = [] {
  // Asked with no buffer, the call returns the length including the terminating zero, or 0 when
  // the variable is unset, as in an ordinary run. The second call returns the length without the
  // zero, so the resize trims it.
  const DWORD length = GetEnvironmentVariableW(kCrashingHostVariable, nullptr, 0);
  if (length == 0) return static_cast<::testing::Environment*>(nullptr);
  std::wstring dataFolder(length, L'\0');
  dataFolder.resize(GetEnvironmentVariableW(kCrashingHostVariable, dataFolder.data(), length));
  // GoogleTest takes ownership of the environment. Registration happens during static
  // initialisation, so it is in place before the tests run.
  return ::testing::AddGlobalTestEnvironment(new CrashingHost(dataFolder));
}();

}  // namespace

bool ModuleUnderTest::PlantInACrashingHost() {
  std::wstring program(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
    if (length == 0) return false;
    // A truncated path returns the full buffer size, so only a smaller length proves that it
    // fitted; otherwise the buffer doubles, from 260 to 520 and so on.
    if (length < program.size()) {
      program.resize(length);
      break;
    }
    program.resize(program.size() * 2);
  }
  if (!SetEnvironmentVariableW(kCrashingHostVariable,
                               fs::path(sandbox.DataFolder()).wstring().c_str())) {
    return false;
  }
  // `CreateProcessW` may write to its command line, hence a mutable string; the quotes keep a
  // program path with spaces in one argument.
  std::wstring commandLine = L"\"" + program + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  const bool created = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                                      0, nullptr, nullptr, &startup, &child);
  // The child has its own copy of the environment by now. Clearing the variable whether or not
  // creation worked keeps later child processes from acting as crashing hosts.
  SetEnvironmentVariableW(kCrashingHostVariable, nullptr);
  if (!created) return false;
  DWORD exitCode = 1;
  const bool ended = WaitForSingleObject(child.hProcess, kCrashingHostWait) == WAIT_OBJECT_0 &&
                     GetExitCodeProcess(child.hProcess, &exitCode);
  // A child still running after the wait is ended, so it cannot go on writing to the sandbox that
  // the parent is about to inspect.
  if (!ended) TerminateProcess(child.hProcess, 1);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  return ended && exitCode == 0;
}
#else
bool ModuleUnderTest::PlantInACrashingHost() {
  // The child inherits copies of the sandbox and host objects, so it can start the module
  // directly.
  const pid_t host = fork();
  if (host < 0) return false;
  if (host == 0) {
    const bool started = Start();
    if (started) Configure(1);
    // `_exit` skips destructors and exit handlers, so the child neither destroys the module nor
    // tears down the sandbox it shares with the parent.
    _exit(started ? 0 : 1);
  }
  int status = 0;
  // A child killed by a signal fails `WIFEXITED` and counts as a failed planting.
  return waitpid(host, &status, 0) == host && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#endif

}  // namespace EngineTests
