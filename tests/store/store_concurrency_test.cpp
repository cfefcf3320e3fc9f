// The store's mutex and busy guard: re-entrant calls from callbacks fail
// instead of deadlocking, and several threads share one store safely.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "store/record_store.h"
#include "tests/store/store_inspection.h"
#include "tests/support/log_capture.h"

namespace {

using namespace StoreTesting;
using Korvane::Log::kWarning;
using Levels = std::vector<uint32_t>;

constexpr uint32_t kEngineFlags = 0x1A01;

UInt128 Key(uint64_t i) {
  return UInt128(i * 0x2545F4914F6CDD1Dull, i);
}

class StoreReentryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store.Open(nullptr, 4, 4, 100, kEngineFlags, 3, 0, nullptr, 1, 1, nullptr));
    for (uint64_t i = 0; i < 4; ++i) ASSERT_TRUE(store.Set(Key(i), ListOf({"v"}), false));
    log.Clear();
  }

  // Every store operation, called from inside a callback; each must fail.
  void CallEveryOperation(std::vector<bool>& results) {
    StringList out;
    results.push_back(store.Get(Key(0), out));
    results.push_back(store.Set(Key(9), ListOf({"nested"}), true));
    results.push_back(store.Enumerate(
        [](unsigned, UInt128, const StringList&, void*) { return true; }, nullptr, false));
    results.push_back(store.Clear());
    results.push_back(store.Save());
    store.Release();  // refused while busy: must leave the store intact
    store.Close();    // its save and its release are both refused
  }

  TestSupport::LogCapture log;
  RecordStore store;
};

TEST_F(StoreReentryTest, StoreCallsFromAnEnumerateCallbackFailWithWarnings) {
  std::vector<bool> results;
  auto run = std::async(std::launch::async, [&] {
    return store.Enumerate(
        [&](unsigned visit, UInt128, const StringList&, void*) {
          if (visit == 0) CallEveryOperation(results);
          return true;
        },
        nullptr, false);
  });
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "deadlock";
  EXPECT_TRUE(run.get());
  EXPECT_EQ(results, std::vector<bool>(5, false));
  // Get, Set, Enumerate, Clear, Save, Release, Close's save, Close's release.
  EXPECT_EQ(log.Levels(), Levels(8, kWarning));
  EXPECT_TRUE(store.IsOpen());
  EXPECT_EQ(store.Count(), 4u);
  EXPECT_EQ(Peer::Busy(store), 0u);
  EXPECT_EQ(Peer::CheckInvariants(store), "");
}

TEST_F(StoreReentryTest, StoreCallsFromAChooserFailAndTheSetCompletes) {
  std::vector<bool> results;
  auto run = std::async(std::launch::async, [&] {
    return store.Set(Key(20), ListOf({"new"}), false,
                     [&](const UInt128&, const StringList&, uint32_t rank, uint32_t, bool&) {
                       if (rank == 1) CallEveryOperation(results);
                       return rank == 2;
                     });
  });
  ASSERT_EQ(run.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "deadlock";
  EXPECT_TRUE(run.get());
  EXPECT_EQ(results, std::vector<bool>(5, false));
  EXPECT_EQ(Peer::KeysOldestFirst(store), (std::vector<UInt128>{Key(0), Key(2), Key(3), Key(20)}));
  EXPECT_EQ(Peer::CheckInvariants(store), "");
}

// Writers, readers and enumerators share one store; every operation holds
// the store's mutex, then the value lists' (store, destination, source).
TEST(StoreConcurrencyTest, ThreadsShareOneStore) {
  RecordStore store;
  ASSERT_TRUE(store.Open(nullptr, 0, 64, 100, kEngineFlags, 3, 0, nullptr, 1, 1, nullptr));
  const StringList shared = ListOf({"c:\\shared\\a", "c:\\shared\\b"});
  constexpr int kRounds = 2000;
  auto writer = [&](uint64_t base) {
    for (int i = 0; i < kRounds; ++i) {
      if (!store.Set(Key(base + i % 100), shared, true)) return false;
    }
    return true;
  };
  auto reader = [&] {
    StringList out;
    for (int i = 0; i < kRounds; ++i) {
      if (store.Get(Key(i % 200), out) && out.Count() != 2) return false;
    }
    return true;
  };
  auto enumerator = [&] {
    for (int i = 0; i < kRounds / 10; ++i) {
      bool sizesRight = true;
      store.Enumerate(
          [&](unsigned, UInt128, const StringList& value, void*) {
            sizesRight = sizesRight && value.Count() == 2;
            return true;
          },
          nullptr, i % 2 == 0);
      if (!sizesRight) return false;
    }
    return true;
  };
  // Another thread copies the source list meanwhile: source lock under the
  // store's lock on one side, alone on the other.
  auto copier = [&] {
    StringList copy;
    for (int i = 0; i < kRounds; ++i) {
      if (!copy.Assign(shared)) return false;
    }
    return true;
  };
  std::vector<std::future<bool>> workers;
  workers.push_back(std::async(std::launch::async, writer, 0));
  workers.push_back(std::async(std::launch::async, writer, 100));
  workers.push_back(std::async(std::launch::async, reader));
  workers.push_back(std::async(std::launch::async, enumerator));
  workers.push_back(std::async(std::launch::async, copier));
  for (auto& worker : workers) {
    ASSERT_EQ(worker.wait_for(std::chrono::seconds(120)), std::future_status::ready) << "deadlock";
    EXPECT_TRUE(worker.get());
  }
  EXPECT_EQ(store.Count(), 64u);
  EXPECT_EQ(Peer::CheckInvariants(store), "");
}

}  // namespace
