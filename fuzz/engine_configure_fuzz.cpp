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

#include "tests/host/test_host.h"

namespace {

struct Host {
  TestHost::Sandbox sandbox;
  TestHost::HostedModule hosted;

  Host() {
    sandbox.AddProfile("alice");
    if (!hosted.Start()) std::abort();
  }
};

Host& TheHost() {
  static Host* host = new Host();
  return *host;
}

}  // namespace

// Loads the module before fuzzing starts, so that libFuzzer counts its
// coverage from the first input on.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  TheHost();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Host& host = TheHost();
  host.sandbox.WriteFile(".decoyRules", std::string(reinterpret_cast<const char*>(data), size));
  host.hosted.Configure(data[size - 1] % 3);
  QMT::Module::Interface* module = host.hosted.Module();
  const auto touch = TestHost::EventRecordBuilder::Event(40, "C:\\tolodecoyfile");
  module->OnEvent(TestHost::AsRecord(touch));
  if (!module->Cleanup()) std::abort();
  return 0;
}
