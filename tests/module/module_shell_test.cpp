// The module seen from a host: entry points, the sixteen operations, the
// module heap and the log records, all through the loaded library.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "korvane/log_catalog.h"
#include "tests/host/test_host.h"
#include "tests/support/log_capture.h"

namespace {

using QMT::Module::Interface;
using TestHost::CallSlot;
using TestHost::CountingAllocator;
using TestHost::FakeServices;
using TestHost::LoadedModule;
using TestHost::RecordingReporter;
using TestHost::Sandbox;
using TestSupport::LogCapture;

// Slots of the table of virtual operations, 0-based, in the host's order.
enum Slot : size_t {
  // CallSlot uses these values as raw table indexes, so a name added or moved in the middle shifts
  // every later one. The last, kDestroy, has to come out as 15.
  kOnEvent = 0,
  kStart,
  kHostCallA,
  kHostCallB,
  kCleanup,
  kConfigure,
  kHostCallC,
  kGetEventKinds,
  kHostQueryA,
  kAttach,
  kHostQueryB,
  kHostQueryC,
  kHostQueryD,
  kHostQueryE,
  kHostQueryF,
  kDestroy,
};

class ModuleShellTest : public ::testing::Test {
 protected:
  // Runs after the test body, so a test has to destroy its module itself. Uninit belongs here
  // because the allocator member is destroyed before the library member.
  void TearDown() override {
    EXPECT_TRUE(allocator.Problems().empty());
    library.Uninit();
  }

  Interface* CreateModule() {
    Interface* module = library.Init(&allocator);
    // ASSERT_NE works only in functions returning void, so a null is reported here and still
    // returned to the caller.
    EXPECT_NE(module, nullptr);
    return module;
  }

  // Declared first, so the sandbox's settings are in place before the library is loaded and are
  // withdrawn only after it is unloaded.
  Sandbox sandbox;
  LoadedModule library;
  CountingAllocator allocator;
  RecordingReporter reporter;
  int second = 0;
};

#if !defined(_WIN32)
// The DLL's export table is checked by the Windows tests.
TEST_F(ModuleShellTest, ExportsOnlyInitAndUninit) {
  const std::string command = std::string("nm -D --defined-only ") + TestHost::ModulePath();
  // Owning the pipe with pclose as deleter closes it on every way out of the test, a failed
  // assertion included.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> symbols;
  char line[512];
  while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    char type = 0;
    char name[400] = {};
    unsigned long long address = 0;
    // Only lines with an address, a type letter and a name count, as in "0000000000001139 T Init".
    // The width 399 leaves room for the null in name.
    if (std::sscanf(line, "%llx %c %399s", &address, &type, name) == 3) {
      // A version node is not a symbol of ours.
      if (type != 'A') symbols.insert(name);
    }
  }
  EXPECT_EQ(symbols, (std::set<std::string>{"Init", "Uninit"}));
}
#endif

TEST_F(ModuleShellTest, FixedAnswersThroughTheTable) {
  Interface* module = CreateModule();
  EXPECT_TRUE(CallSlot<bool>(module, kHostCallA, nullptr));
  EXPECT_TRUE(CallSlot<bool>(module, kHostCallB, nullptr));
  EXPECT_EQ(CallSlot<uint64_t>(module, kHostQueryA, nullptr), 0u);
  EXPECT_TRUE(CallSlot<bool>(module, kHostQueryB, nullptr));
  EXPECT_FALSE(CallSlot<bool>(module, kHostQueryC, nullptr));
  EXPECT_FALSE(CallSlot<bool>(module, kHostQueryD, nullptr));
  EXPECT_EQ(CallSlot<uint64_t>(module, kHostQueryE, nullptr), 0u);
  EXPECT_FALSE(CallSlot<bool>(module, kHostQueryF, nullptr));
  {
    LogCapture log;
    EXPECT_FALSE(CallSlot<bool>(module, kHostCallC, nullptr));
    EXPECT_EQ(log.CountAtLevel(Korvane::Log::kError), 1u);
  }
  // CallSlot deduces the slot's signature from the argument types, so the flag is spelled as a
  // uint32_t instead of a plain int.
  CallSlot<void>(module, kDestroy, uint32_t{1});
  EXPECT_EQ(allocator.Outstanding(), 0u);
}

TEST_F(ModuleShellTest, EventKindsListIsConstant) {
  Interface* module = CreateModule();
  // The order is checked too: 52 stands between 45 and 46, and 0xFFFFFFFF comes last.
  const std::array<uint32_t, 15> expected = {38, 39, 40, 41, 42, 45,  52,        46,
                                             47, 48, 49, 50, 51, 405, 0xFFFFFFFF};
  const uint32_t* first = CallSlot<const uint32_t*>(module, kGetEventKinds);
  for (int call = 0; call < 3; ++call) {
    const uint32_t* kinds = CallSlot<const uint32_t*>(module, kGetEventKinds);
    // The same address is required on each call, not just equal contents.
    EXPECT_EQ(kinds, first);
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(kinds[i], expected[i]) << i;
  }
  module->Destroy(1);
}

TEST_F(ModuleShellTest, AttachRefusesNullObjectsAndAFailedContext) {
  Interface* module = CreateModule();
  FakeServices services(&reporter);
  {
    LogCapture log;
    EXPECT_FALSE(module->Attach(nullptr, &second));
    EXPECT_FALSE(module->Attach(&services, nullptr));
    EXPECT_EQ(log.CountAtLevel(Korvane::Log::kError), 2u);
  }
  // Neither refusal kept the services: Start has nothing to ask.
  EXPECT_FALSE(module->Start(nullptr));
  EXPECT_TRUE(services.InterfacesAsked().empty());

  FakeServices failing(&reporter, /*context=*/0);
  {
    LogCapture log;
    EXPECT_FALSE(module->Attach(&failing, &second));
    EXPECT_EQ(log.CountAtLevel(Korvane::Log::kError), 1u);
  }
  // The services were kept all the same: Start asks them for the reporter.
  module->Start(nullptr);
  // The braces make a list holding the single id 17, not 17 elements: Start asked exactly one
  // question.
  EXPECT_EQ(failing.InterfacesAsked(), std::vector<uint32_t>{17});
  module->Destroy(1);
  EXPECT_EQ(allocator.Outstanding(), 0u);
}

TEST_F(ModuleShellTest, DestroyWithoutTheFlagKeepsOnlyTheObject) {
  Interface* module = CreateModule();
  FakeServices services(&reporter);
  ASSERT_TRUE(module->Attach(&services, &second));
  // With flag 0 the module gives back everything except the block it lives in, so one block stays
  // outstanding until the host releases it. If module were not the start of that block,
  // ReleaseForHost would record a problem and TearDown would fail.
  CallSlot<void>(module, kDestroy, uint32_t{0});
  EXPECT_EQ(allocator.Outstanding(), 1u);
  allocator.ReleaseForHost(module);
  EXPECT_EQ(allocator.Outstanding(), 0u);
}

TEST_F(ModuleShellTest, NullAllocatorUsesTheRuntimeHeap) {
  Interface* module = library.Init(nullptr);
  ASSERT_NE(module, nullptr);
  FakeServices services(&reporter);
  EXPECT_TRUE(module->Attach(&services, &second));
  EXPECT_TRUE(module->Cleanup());
  module->Destroy(1);
  // The fixture's allocator was never passed in, so a count above 0 would mean the module had
  // reached it some other way.
  EXPECT_EQ(allocator.Allocations(), 0u);
}

// Failing the Nth allocation of Init for every N: Init answers null (the
// module object) or a module that still answers every call; nothing leaks.
TEST_F(ModuleShellTest, FailingEachAllocationOfInit) {
  uint64_t allocationsOfInit = 0;
  {
    const uint64_t before = allocator.Allocations();
    Interface* module = CreateModule();
    // An undisturbed run measures how many allocations Init makes; the loop below then fails each
    // of them in turn.
    allocationsOfInit = allocator.Allocations() - before;
    module->Destroy(1);
  }
  ASSERT_GE(allocationsOfInit, 1u);
  for (uint64_t n = 1; n <= allocationsOfInit; ++n) {
    SCOPED_TRACE(n);
    allocator.FailAllocation(n);
    Interface* module = library.Init(&allocator);
    // Disarmed at once: if Init made fewer than n calls this time, the pending failure would
    // otherwise hit Attach or a later call.
    allocator.FailAllocation(0);
    // The first allocation is the module object, without which Init has nothing to return. Any
    // later failure has to leave a working module.
    if (n == 1) {
      EXPECT_EQ(module, nullptr);
      EXPECT_EQ(allocator.Outstanding(), 0u);
      continue;
    }
    ASSERT_NE(module, nullptr);
    FakeServices services(&reporter);
    EXPECT_TRUE(module->Attach(&services, &second));
    EXPECT_TRUE(module->Cleanup());
    const auto record = TestHost::EventRecordBuilder::Event(40, "C:\\a\\b.txt");
    EXPECT_FALSE(module->OnEvent(TestHost::AsRecord(record)));
    module->Destroy(1);
    EXPECT_EQ(allocator.Outstanding(), 0u);
  }
}

// The 32-bit FNV-1a hash, written out here so that the ids are checked against a separate
// calculation. It relies on uint32_t wrapping at each multiplication; an empty text gives the
// start value 2166136261. Reading unsigned char keeps bytes above 0x7F from being sign-extended.
uint32_t PlainFnv1a(const std::string& text) {
  uint32_t hash = 2166136261u;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

TEST_F(ModuleShellTest, LogIdsAreTheHashesOfFileAndFunction) {
  Interface* module = CreateModule();
  // Started after the module is created, so the one record expected below can only come from
  // HostCallC.
  LogCapture log;
  module->HostCallC(nullptr);
  const auto records = log.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, 5u);
  EXPECT_EQ(records[0].module, 12u);
  EXPECT_EQ(records[0].fileId, PlainFnv1a("decoy_module.cpp"));
  EXPECT_EQ(records[0].funcId, PlainFnv1a("HostCallC"));
  module->Destroy(1);
}

// Every record the module writes is known to the catalog hosts print from.
TEST_F(ModuleShellTest, EveryLogRecordIsInTheCatalog) {
  // Started before Init, so records written while the module is created are checked too.
  LogCapture log;
  Interface* module = CreateModule();
  FakeServices services(&reporter);
  // The calls mix a refusal, normal use and a null event to draw records from different paths.
  module->Attach(nullptr, &second);
  module->Attach(&services, &second);
  module->Start(nullptr);
  module->HostCallC(nullptr);
  for (uint32_t kind : {38u, 46u, 405u}) {
    uint32_t cell = 0;
    // Kind 405 has its own layout and needs a verdict cell, which lives until OnEvent has
    // returned.
    const auto record = kind == 405 ? TestHost::EventRecordBuilder::Query("C:\\x", &cell, 1)
                                    : TestHost::EventRecordBuilder::Event(kind, "C:\\x");
    module->OnEvent(TestHost::AsRecord(record));
  }
  module->OnEvent(nullptr);
  // Destroyed before the records are read, so those written on the way out are included.
  module->Destroy(1);
  const auto records = log.Records();
  // Without this an empty capture would pass, as the loop would check nothing.
  ASSERT_FALSE(records.empty());
  for (const auto& record : records) {
    // All three ids together select the entry, and its level has to agree with the one the module
    // wrote.
    const auto* entry = Korvane::Log::FindCatalogEntry(record.fileId, record.funcId, record.msgId);
    ASSERT_NE(entry, nullptr) << "file " << record.fileId << " line " << record.line;
    EXPECT_EQ(entry->level, record.level) << entry->file << ":" << entry->line;
  }
}

}  // namespace
