// libFuzzer target: Configure over arbitrary rules bytes.
//
// The module is loaded through the test host into a sandbox drive with one
// profile, attached and started once. Each input is written whole as
// "C:\.decoyRules"; its last byte mod 3 is the planting mode (remove, remove
// and plant, do nothing), so that a rules file ending in a line feed plants. Every input must leave
// a module that answers events and removes whatever it planted on Cleanup, without crashing,
// leaking or touching memory it does not own.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "test_host.h"

namespace {

struct Host {
  TestHost::Sandbox sandbox;
  TestHost::LoadedModule library;
  TestHost::RecordingReporter reporter;
  TestHost::FakeServices services{&reporter};
  int second = 0;
  QMT::Module::Interface* module = nullptr;

  Host() {
    sandbox.AddProfile("alice");
    module = library.Init(nullptr);
    if (module == nullptr || !module->Attach(&services, &second) || !module->Start(nullptr)) {
      std::abort();
    }
  }
};

Host& TheHost() {
  static Host* host = new Host();
  return *host;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Host& host = TheHost();
  host.sandbox.WriteFile(".decoyRules", std::string(reinterpret_cast<const char*>(data), size));
  TestHost::FixedSettings settings(data[size - 1] % 3);
  host.module->Configure(&settings);
  const auto touch = TestHost::EventRecordBuilder::Event(40, "C:\\tolodecoyfile");
  host.module->OnEvent(TestHost::AsRecord(touch));
  if (!host.module->Cleanup()) std::abort();
  return 0;
}
