// ModuleHost: loads the decoy module library and drives it through its
// lifecycle (Init, Attach, Start, Configure, OnEvent, Destroy, Uninit) with
// host objects of its own: the services, the reporter and the settings
// source that answers the planting mode.
//
// The module's diagnostics arrive through the log callback, which renders
// them with the log catalog and prints those at or above the chosen level on
// standard error.
//
// Ownership: the host owns the library handle and the module object; the
// module borrows the host objects for its life. One ModuleHost per process
// (the log callback and the platform settings are process-wide).
// Thread safety: all calls from one thread; `Report` runs on the thread that
// called `Screen`.
#pragma once

#include <cstdint>
#include <string>

#include "qmt/module.h"

namespace Decoyd {

class ModuleHost {
 public:
  ModuleHost() = default;
  // Destroys the module (removing its decoys) unless `Abandon` was called.
  ~ModuleHost();
  ModuleHost(const ModuleHost&) = delete;
  ModuleHost& operator=(const ModuleHost&) = delete;

  // Prints diagnostics of `level` and above on standard error from now on.
  static void InstallLogging(uint32_t level);
  // True when the module's information records are printed: then each
  // Screen writes lines to standard error, which may wait on its reader.
  static bool LogsEachEvent();

  // Loads the library; false with a message when it cannot be loaded or does
  // not export Init and Uninit.
  bool Load(const std::string& path, std::string& error);
  // Init, Attach and Start; false with a message when one fails.
  bool Start(std::string& error);
  // Configure with the planting mode.
  void Configure(uint8_t plantingMode);
  // Removes every decoy and empties the registry; the module keeps running.
  void Cleanup();

  // Hands one event record to the module. True when the module reported it
  // as a touch of a decoy (through the reporter, with this record's word).
  bool Screen(const QMT::Module::EventRecord* record);
  // Hands a kind-405 query to the module; true when the module's verdict is
  // that the path is a decoy.
  bool Query(const QMT::Module::EventRecord* record);

  // Destroys the module, which removes every decoy and saves an empty
  // registry, and calls Uninit.
  void Shutdown();
  // Leaves the module as it is: nothing that removes decoys is called.
  void Abandon();

 private:
  class Services final : public QMT::Module::HostServices {
   public:
    explicit Services(QMT::Module::Reporter* alertReporter) : reporter(alertReporter) {}
    void* GetInterface(uint32_t id) override;
    uint64_t GetContext() override;

   private:
    QMT::Module::Reporter* reporter;
  };
  // Remembers the words reported during the current `Screen` call.
  class Reporter final : public QMT::Module::Reporter {
   public:
    bool Report(uint64_t eventWord) override;
    void Expect(uint64_t word) {
      expected = word;
      matched = false;
    }
    bool Matched() const { return matched; }

   private:
    uint64_t expected = 0;
    bool matched = false;
  };
  class Settings final : public QMT::Module::SettingsSource {
   public:
    bool ReadSetting(uint32_t id, void* destination, uint64_t reserved1,
                     uint64_t reserved2) override;
    uint8_t mode = 1;
  };

  void* library = nullptr;
  QmtInitFunction init = nullptr;
  QmtUninitFunction uninit = nullptr;
  QMT::Module::Interface* module = nullptr;
  Reporter reporter;
  Services services{&reporter};
  Settings settings;
  // The second object Attach requires to be non-null; the module only tests it.
  uint64_t attachToken = 1;
};

}  // namespace Decoyd
