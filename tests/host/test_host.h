// The test host: loads the built module the way a real host does (dlopen,
// `Init`, the sixteen operations, `Uninit`) and offers the host objects the
// module needs, instrumented for tests.
//
// Thread safety: CountingAllocator and RecordingReporter may be used from
// several threads at once; the other objects belong to one test. Log records
// are captured with TestSupport::LogCapture (log_capture.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qmt/module.h"
#include "tests/support/temp_folder.h"

namespace TestHost {

// Path of the module library built with this test suite.
const char* ModulePath();

// The module library, loaded with dlopen for the lifetime of the object.
class LoadedModule {
 public:
  explicit LoadedModule(const char* path = ModulePath());
  ~LoadedModule();
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  QMT::Module::Interface* Init(QMT::Module::HostAllocator* allocator) const {
    return init(allocator);
  }
  void Uninit() const { uninit(); }

 private:
  void* handle = nullptr;
  QmtInitFunction init = nullptr;
  QmtUninitFunction uninit = nullptr;
};

// A host allocator on malloc that counts blocks and can fail the Nth call.
class CountingAllocator final : public QMT::Module::HostAllocator {
 public:
  void* Alloc(size_t size) override;
  void Free(void* block, uint64_t* reserved) override;

  // The nth Alloc from now (1 = the next) answers null; 0 disarms.
  void FailAllocation(uint64_t nth);
  uint64_t Allocations() const;
  uint64_t Outstanding() const;
  // Problems seen in Free: unknown blocks, a reserved word that was not 0.
  std::vector<std::string> Problems() const;
  // Releases a block the module handed back to the host (a module object
  // destroyed without releasing its memory).
  void ReleaseForHost(void* block);

 private:
  mutable std::mutex mutex;
  std::unordered_set<void*> live;
  uint64_t allocations = 0;
  uint64_t failAt = 0;
  std::vector<std::string> problems;
};

class RecordingReporter final : public QMT::Module::Reporter {
 public:
  bool Report(uint64_t eventWord) override;
  std::vector<uint64_t> Reports() const;

 private:
  mutable std::mutex mutex;
  std::vector<uint64_t> reports;
};

class FakeServices final : public QMT::Module::HostServices {
 public:
  explicit FakeServices(QMT::Module::Reporter* answeredReporter, uint64_t answeredContext = 0x1234)
      : reporter(answeredReporter), context(answeredContext) {}
  void* GetInterface(uint32_t id) override;
  uint64_t GetContext() override { return context; }

  std::vector<uint32_t> InterfacesAsked() const { return asked; }

 private:
  QMT::Module::Reporter* reporter;
  uint64_t context;
  std::vector<uint32_t> asked;
};

// Answers the planting mode, or writes nothing when no mode is set.
class FixedSettings final : public QMT::Module::SettingsSource {
 public:
  explicit FixedSettings(int answeredMode) : mode(answeredMode) {}
  bool ReadSetting(uint32_t id, void* destination, uint64_t reserved1, uint64_t reserved2) override;

  struct Call {
    uint32_t id;
    uint64_t reserved1;
    uint64_t reserved2;
  };
  std::vector<Call> Calls() const { return calls; }

  static constexpr int kWritesNothing = -1;

 private:
  int mode;
  std::vector<Call> calls;
};

// The loaded module with the host objects a running module needs: a counting
// allocator, a recording reporter, the services that hand the reporter out
// and the second host object that Attach takes.
class HostedModule {
 public:
  HostedModule() = default;
  ~HostedModule() { Stop(); }
  HostedModule(const HostedModule&) = delete;
  HostedModule& operator=(const HostedModule&) = delete;

  // Init (unless done) and Attach, without Start; false when a step fails.
  bool Attach();
  // Init, Attach and Start; false when any step fails.
  bool Start();
  // Configure with a settings source answering `mode`
  // (FixedSettings::kWritesNothing: the host writes nothing).
  void Configure(int mode);
  // Destroys the module, releasing its memory; the library stays
  // initialised, so the host's objects can still be inspected. Idempotent.
  void DestroyModule();
  // DestroyModule, then Uninit when Init gave a module. Idempotent.
  void Stop();

  QMT::Module::Interface* Module() const { return module; }
  CountingAllocator& Allocator() { return allocator; }
  RecordingReporter& Reporter() { return reporter; }

 private:
  LoadedModule library;
  CountingAllocator allocator;
  RecordingReporter reporter;
  FakeServices services{&reporter};
  int secondHostObject = 0;
  QMT::Module::Interface* module = nullptr;
  bool initialised = false;
};

// A temporary folder holding a drive root, the host data folder and a
// profile root under the drive (`Drive()`/Users), installed for the
// object's lifetime and removed with everything in it afterwards. Only one
// may exist at a time.
//
// POSIX: the drive is mapped as C: through the platform settings.
// Windows, with its own profiles (the default): C: is the system's (under
// Wine, the prefix's), so the drive is a folder of the temporary folder,
// named by its Windows path (`WindowsDrive()`); the profiles added are
// listed in a profile list of the sandbox's own, which QMT_PROFILE_REGISTRY
// points the module at (a service's view of exactly these profiles).
// Windows, with the system's profiles: the temporary folder holds the data
// folder only, the drive and the profile root are the system's, and each
// added profile is listed in the system's profile list until the sandbox
// ends, when its folder goes too.
class Sandbox {
 public:
  enum class Profiles { kOwn, kSystem };
  explicit Sandbox(Profiles source = Profiles::kOwn);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& Root() const { return root; }
  // The drive's root as a platform path.
  const std::string& Drive() const { return drive; }
  // The drive's root in the Windows form the module works in, ending in
  // '\' ("C:\" on POSIX).
  const std::string& WindowsDrive() const { return windowsDrive; }
  // The module's rules file ("C:\.decoyRules") as a platform path: on
  // Windows at the root of the system's drive, whatever the sandbox drive.
  std::string RulesFile() const;
  const std::string& DataFolder() const { return data; }
  const std::string& ProfileRoot() const { return profiles; }
  // Creates a user profile with the usual folders; answers its home folder.
  std::string AddProfile(const std::string& user);
  // Writes a file below the drive root (parent folders created); `relative`
  // uses '/' separators.
  void WriteFile(const std::string& relative, const std::string& content) const;

 private:
  TestSupport::TempFolder tempFolder;
#ifdef _WIN32
  // Where the profiles are listed: POSIX has one place, the profile root.
  Profiles profileSource;
#endif
  std::string root;
  std::string drive;
  std::string windowsDrive;
  std::string data;
  std::string profiles;
  // Profiles listed by AddProfile on Windows: identifier and home folder.
  std::vector<std::pair<std::string, std::string>> listedProfiles;
};

// Calls slot `index` (0-based) of the module's table of virtual operations
// directly, as a host that knows only the table layout does.
template <typename Result, typename... Args>
Result CallSlot(QMT::Module::Interface* module, size_t index, Args... args) {
  using Slot = Result (*)(QMT::Module::Interface*, Args...);
  Slot* table = *reinterpret_cast<Slot**>(module);
  return table[index](module, args...);
}

// Builds event records byte by byte, in the layout of qmt/event_record.h.
class EventRecordBuilder {
 public:
  // An ordinary event (not 405): the path is placed at `pathOffset`, and the
  // offset in the field the kind names. Kind 405: the path is at kQueryPath.
  static std::vector<uint8_t> Event(uint32_t kind, const std::string& path,
                                    uint16_t pathOffset = 128);
  static std::vector<uint8_t> Query(const std::string& path, uint32_t* verdictCell,
                                    uint32_t writable);
};

inline const QMT::Module::EventRecord* AsRecord(const std::vector<uint8_t>& bytes) {
  return reinterpret_cast<const QMT::Module::EventRecord*>(bytes.data());
}

}  // namespace TestHost
