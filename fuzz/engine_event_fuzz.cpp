// libFuzzer target: OnEvent over arbitrary event records.
//
// The module is loaded through the test host into a sandbox drive and plants
// a few decoys once, so that hits are possible. Each input is copied into a
// fixed-size, zero-filled record buffer large enough that any 16-bit path
// offset lands inside it and every path text ends before the buffer does, as
// a host guarantees. The verdict cell address at byte 20 is the one field a
// host must get right, so the target always puts a real cell there.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tests/host/test_host.h"

namespace {

constexpr size_t kRecordBytes = 65536 + 1024;

constexpr const char* kRules =
    R"({"meta": {"name": "n", "description": "d", "author": "a", "date": "t", "keyid": "q7k"},
        "rules": [{"meta": {"name": "n", "description": "d"},
                   "rules": {"createInFolders": ["C:\\T"], "keywords": ["k"],
                             "extensions": [".txt"]}}]})";

struct Host {
  TestHost::Sandbox sandbox;
  TestHost::HostedModule hosted;

  Host() {
    sandbox.WriteFile("T/placeholder", "");
    sandbox.WriteFile(".decoyRules", kRules);
    if (!hosted.Start()) std::abort();
    hosted.Configure(1);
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
  Host& host = TheHost();
  static std::vector<uint8_t> record(kRecordBytes);
  std::memset(record.data(), 0, record.size());
  std::memcpy(record.data(), data, size < kRecordBytes - 1 ? size : kRecordBytes - 1);
  uint32_t cell = 0;
  const uint64_t cellAddress = reinterpret_cast<uintptr_t>(&cell);
  std::memcpy(record.data() + QMT::Module::EventLayout::kVerdictCellAddress, &cellAddress,
              sizeof cellAddress);
  const QMT::Module::EventRecord* event = TestHost::AsRecord(record);
  const bool hit = host.hosted.Module()->OnEvent(event);
  // A query hit is answered in the cell and only then.
  const bool query = QMT::Module::EventKindOf(event) == QMT::Module::kEventKindQuery;
  if (query && hit != (cell == 1)) std::abort();
  return 0;
}
