/*
 * Plays the host's part around the built module. LoadedModule resolves the two exports, and
 * HostedModule calls through them in order: Init, Attach, Start, then Destroy and Uninit. It
 * passes in an allocator that tracks live blocks and services that hand out a recording reporter,
 * so tests can inspect afterwards what the module did. Sandbox sets up the folders and platform
 * settings the module works with and withdraws the settings when it ends. EventRecordBuilder
 * produces the raw bytes of the events a test sends.
 */
#include "tests/host/test_host.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "qmt/platform.h"

namespace TestHost {

const char* ModulePath() {
  return DECOY_MODULE_PATH;
}

#if defined(_WIN32)
LoadedModule::LoadedModule(const char* path) {
  HMODULE library = LoadLibraryA(path);
  if (library == nullptr) {
    throw std::runtime_error("LoadLibrary failed: error " + std::to_string(GetLastError()));
  }
  handle = library;
  init = reinterpret_cast<QmtInitFunction>(
      reinterpret_cast<void (*)()>(GetProcAddress(library, "Init")));
  uninit = reinterpret_cast<QmtUninitFunction>(
      reinterpret_cast<void (*)()>(GetProcAddress(library, "Uninit")));
  if (init == nullptr || uninit == nullptr) {
    // A constructor that throws gets no destructor call, so the library has to be released here.
    FreeLibrary(library);
    throw std::runtime_error("the module does not export Init and Uninit");
  }
}

LoadedModule::~LoadedModule() {
  FreeLibrary(static_cast<HMODULE>(handle));
}
#else
LoadedModule::LoadedModule(const char* path) {
  // Kept mapped after dlclose: the C++ runtime linked into the module keeps
  // an emergency exception pool for its whole life, which a leak checker
  // would report once the library is gone.
  handle = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
  init = reinterpret_cast<QmtInitFunction>(dlsym(handle, "Init"));
  uninit = reinterpret_cast<QmtUninitFunction>(dlsym(handle, "Uninit"));
  if (init == nullptr || uninit == nullptr) {
    dlclose(handle);
    throw std::runtime_error("the module does not export Init and Uninit");
  }
}

LoadedModule::~LoadedModule() {
  dlclose(handle);
}
#endif

// Counts every call, the refused one included, and remembers each block handed out so that Free
// can recognise it. Size 0 becomes 1 because malloc(0) may answer null, which would look like a
// failure.
void* CountingAllocator::Alloc(size_t size) {
  std::lock_guard<std::mutex> lock(mutex);
  ++allocations;
  // The counter passes failAt once, so a single call fails and later ones succeed even while it
  // stays set.
  if (failAt != 0 && allocations == failAt) return nullptr;
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block != nullptr) live.insert(block);
  return block;
}

void CountingAllocator::Free(void* block, uint64_t* reserved) {
  std::lock_guard<std::mutex> lock(mutex);
  // A wrong reserved word is only noted; the block is still released below, so it does not show up
  // as a leak too.
  if (reserved == nullptr || *reserved != 0) problems.push_back("Free without a zero word");
  // Erasing before freeing catches a second Free of the same block: it is no longer in the set, so
  // std::free is not reached. A null block is reported the same way, since Alloc never records
  // one.
  if (live.erase(block) == 0) {
    problems.push_back("Free of a block this allocator did not hand out");
    return;
  }
  std::free(block);
}

void CountingAllocator::FailAllocation(uint64_t nth) {
  std::lock_guard<std::mutex> lock(mutex);
  // Turns the relative number into an absolute one: after 5 allocations, nth 1 gives 6, the value
  // the next Alloc counts up to.
  failAt = nth == 0 ? 0 : allocations + nth;
}

uint64_t CountingAllocator::Allocations() const {
  std::lock_guard<std::mutex> lock(mutex);
  return allocations;
}

uint64_t CountingAllocator::Outstanding() const {
  std::lock_guard<std::mutex> lock(mutex);
  return live.size();
}

std::vector<std::string> CountingAllocator::Problems() const {
  std::lock_guard<std::mutex> lock(mutex);
  return problems;
}

void CountingAllocator::ReleaseForHost(void* block) {
  // Going through Free with a zero word applies the same ownership check to the host's own
  // release.
  uint64_t reserved = 0;
  Free(block, &reserved);
}

bool RecordingReporter::Report(uint64_t eventWord) {
  std::lock_guard<std::mutex> lock(mutex);
  reports.push_back(eventWord);
  return true;
}

std::vector<uint64_t> RecordingReporter::Reports() const {
  std::lock_guard<std::mutex> lock(mutex);
  return reports;
}

// Init runs only while there is no module, so a repeated Attach, or Start after Attach, reuses the
// existing one. If Init answers null, initialised stays false and Stop will not call Uninit.
bool HostedModule::Attach() {
  if (module == nullptr) {
    module = library.Init(&allocator);
    initialised = module != nullptr;
  }
  return module != nullptr && module->Attach(&services, &secondHostObject);
}

bool HostedModule::Start() {
  return Attach() && module->Start(nullptr);
}

// Needs a module from an earlier Attach or Start. The settings source lives on the stack, so the
// module can use it only during this call.
void HostedModule::Configure(int mode) {
  FixedSettings settings(mode);
  module->Configure(&settings);
}

void HostedModule::DestroyModule() {
  if (module == nullptr) return;
  module->Destroy(QMT::Module::kDestroyReleaseMemory);
  module = nullptr;
}

void HostedModule::Stop() {
  // The module has to go while the library is still initialised. The separate flag is needed
  // because DestroyModule clears the pointer, yet Uninit is still due.
  DestroyModule();
  if (!initialised) return;
  library.Uninit();
  initialised = false;
}

void* FakeServices::GetInterface(uint32_t id) {
  // Noted before the answer is chosen, so requests answered with null are listed too.
  asked.push_back(id);
  return id == QMT::Module::kReporterInterfaceId ? reporter : nullptr;
}

bool FixedSettings::ReadSetting(uint32_t id, void* destination, uint64_t reserved1,
                                uint64_t reserved2) {
  calls.push_back({id, reserved1, reserved2});
  // The call is already recorded, but the destination stays untouched. Otherwise exactly one byte
  // is written, so a mode has to fit in 0 to 255.
  if (id != QMT::Module::kPlantingModeSettingId || mode == kWritesNothing) return false;
  *static_cast<uint8_t*>(destination) = static_cast<uint8_t>(mode);
  return true;
}

#if defined(_WIN32)
namespace {

constexpr char kProfileListKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
// The sandbox's own stand-in for the machine's registry, below
// HKEY_CURRENT_USER, one per process.
constexpr char kStandInKeyPrefix[] = "Software\\decoy-test-sandbox-";
// Identifiers of the profiles a sandbox lists: an invented machine part and
// a running number.
constexpr char kSandboxProfilePrefix[] = "S-1-5-21-1000-2000-3000-";

// The process identifier keeps test programs running at the same time from sharing a list.
std::string StandInKey() {
  return kStandInKeyPrefix + std::to_string(GetCurrentProcessId());
}

}  // namespace

Sandbox::Sandbox(Profiles source)
    : tempFolder("decoy-sandbox"), profileSource(source), root(tempFolder.Path().string()) {
  std::filesystem::create_directories(tempFolder.File("data"));
  data = tempFolder.File("data").string();
  if (profileSource == Profiles::kSystem) {
    drive = "C:\\";
    windowsDrive = drive;
    const char* ownProfile = std::getenv("USERPROFILE");
    if (ownProfile == nullptr) throw std::runtime_error("USERPROFILE is not set");
    // The parent of the current user's home is taken as the profile root: C:\Users\bob gives
    // C:\Users.
    profiles = std::filesystem::path(ownProfile).parent_path().string();
  } else {
    drive = tempFolder.File("c").string();
    windowsDrive = drive + "\\";
    profiles = drive + "\\Users";
    std::filesystem::create_directories(profiles);
    // A program that ended without its sandbox's cleanup (killed, or a
    // crashing host) leaves its list behind, and process identifiers come
    // back: a list under this one's key is a stale one.
    RegDeleteTreeA(HKEY_CURRENT_USER, StandInKey().c_str());
    RegDeleteKeyA(HKEY_CURRENT_USER, StandInKey().c_str());
    // The value names a key below HKEY_CURRENT_USER; AddProfile fills the ProfileList key inside
    // it.
    SetEnvironmentVariableA("QMT_PROFILE_REGISTRY", StandInKey().c_str());
  }
  Korvane::Platform::SetDataFolder(data.c_str());
}

Sandbox::~Sandbox() {
  Korvane::Platform::SetDataFolder(nullptr);
  // Passed to remove_all so that a folder that cannot be deleted does not throw out of the
  // destructor.
  std::error_code ignored;
  if (profileSource == Profiles::kOwn) {
    SetEnvironmentVariableA("QMT_PROFILE_REGISTRY", nullptr);
    RegDeleteTreeA(HKEY_CURRENT_USER, StandInKey().c_str());
    RegDeleteKeyA(HKEY_CURRENT_USER, StandInKey().c_str());
    // The profile folders need no work here: they lie inside the temporary folder and go with it.
    // In the system case they lie outside, so they are removed one by one below.
    return;
  }
  HKEY list = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProfileListKey, 0, KEY_ALL_ACCESS, &list) ==
      ERROR_SUCCESS) {
    for (const auto& [identifier, home] : listedProfiles) RegDeleteKeyA(list, identifier.c_str());
    RegCloseKey(list);
  }
  for (const auto& [identifier, home] : listedProfiles) std::filesystem::remove_all(home, ignored);
}

std::string Sandbox::RulesFile() const {
  return "C:\\.decoyRules";
}

std::string Sandbox::AddProfile(const std::string& user) {
  const std::string home = profiles + "\\" + user;
  for (const char* folder : {"Documents", "Downloads", "Desktop", "Pictures", "AppData\\Roaming"}) {
    std::filesystem::create_directories(home + "\\" + folder);
  }
  // The running number follows the list's length, so the first profile ends in 1000 and the second
  // in 1001.
  const std::string identifier =
      kSandboxProfilePrefix + std::to_string(1000 + listedProfiles.size());
  const bool own = profileSource == Profiles::kOwn;
  HKEY key = nullptr;
  const std::string keyPath =
      (own ? StandInKey() + "\\ProfileList" : std::string(kProfileListKey)) + "\\" + identifier;
  if (RegCreateKeyExA(own ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, 0,
                      KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    throw std::runtime_error("the profile list cannot take " + user);
  }
  // The size of a REG_SZ value includes the terminating null, hence the + 1.
  const LONG written = RegSetValueExA(key, "ProfileImagePath", 0, REG_SZ,
                                      reinterpret_cast<const BYTE*>(home.c_str()),
                                      static_cast<DWORD>(home.size() + 1));
  RegCloseKey(key);
  // Remembered before the result is checked, so the destructor also removes an entry whose value
  // could not be written.
  listedProfiles.emplace_back(identifier, home);
  if (written != ERROR_SUCCESS)
    throw std::runtime_error("the profile of " + user + " is not listed");
  return home;
}
#else
// root is read from tempFolder, which works because the class declares tempFolder first.
Sandbox::Sandbox(Profiles) : tempFolder("decoy-sandbox"), root(tempFolder.Path().string()) {
  drive = root + "/c";
  windowsDrive = "C:\\";
  data = root + "/data";
  profiles = drive + "/Users";
  std::filesystem::create_directories(profiles);
  std::filesystem::create_directories(data);
  Korvane::Platform::SetDriveRoot('C', drive.c_str());
  Korvane::Platform::SetDataFolder(data.c_str());
  Korvane::Platform::SetProfileRoot(profiles.c_str());
}

Sandbox::~Sandbox() {
  // The settings are withdrawn in the destructor's body, before the member strings and the
  // temporary folder they refer to are destroyed.
  Korvane::Platform::SetDriveRoot('C', nullptr);
  Korvane::Platform::SetDataFolder(nullptr);
  Korvane::Platform::SetProfileRoot(nullptr);
}

std::string Sandbox::RulesFile() const {
  return drive + "/.decoyRules";
}

std::string Sandbox::AddProfile(const std::string& user) {
  const std::string home = profiles + "/" + user;
  for (const char* folder : {"Documents", "Downloads", "Desktop", "Pictures", ".config"}) {
    std::filesystem::create_directories(home + "/" + folder);
  }
  return home;
}

#endif

void Sandbox::WriteFile(const std::string& relative, const std::string& content) const {
  // An absolute path on the right of / would replace the drive, so relative must not start with a
  // separator.
  const std::filesystem::path path = std::filesystem::path(drive) / relative;
  std::filesystem::create_directories(path.parent_path());
  // Binary mode keeps "\n" from becoming "\r\n" on Windows.
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::vector<uint8_t> EventRecordBuilder::Event(uint32_t kind, const std::string& path,
                                               uint16_t pathOffset) {
  // The buffer ends right after the path's null: offset 128 with the four characters of C:\x gives
  // 133 bytes, the unset ones zero. pathOffset has to lie beyond the kind and the offset field, or
  // the path copied last would overwrite them.
  std::vector<uint8_t> bytes(pathOffset + path.size() + 1, 0);
  std::memcpy(bytes.data(), &kind, sizeof kind);
  std::memcpy(bytes.data() + QMT::Module::EventLayout::PathOffsetFieldOf(kind), &pathOffset,
              QMT::Module::EventLayout::kPathOffsetSize);
  std::memcpy(bytes.data() + pathOffset, path.c_str(), path.size() + 1);
  return bytes;
}

std::vector<uint8_t> EventRecordBuilder::Query(const std::string& path, uint32_t* verdictCell,
                                               uint32_t writable) {
  std::vector<uint8_t> bytes(QMT::Module::EventLayout::kQueryPath + path.size() + 1, 0);
  const uint32_t kind = QMT::Module::kEventKindQuery;
  std::memcpy(bytes.data(), &kind, sizeof kind);
  // The record holds only the address of the cell, so the caller has to keep the cell alive for as
  // long as the record is in use.
  const uint64_t cell = reinterpret_cast<uintptr_t>(verdictCell);
  std::memcpy(bytes.data() + QMT::Module::EventLayout::kVerdictCellAddress, &cell,
              QMT::Module::EventLayout::kVerdictCellAddressSize);
  std::memcpy(bytes.data() + QMT::Module::EventLayout::kVerdictWritable, &writable,
              QMT::Module::EventLayout::kVerdictWritableSize);
  std::memcpy(bytes.data() + QMT::Module::EventLayout::kQueryPath, path.c_str(), path.size() + 1);
  return bytes;
}

}  // namespace TestHost
