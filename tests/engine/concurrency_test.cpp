// Host threads screening events while another host thread re-plants and
// cleans up: no crash, no race, and every answer consistent with what the
// registry could hold at that moment.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/engine_harness.h"

namespace {

namespace fs = std::filesystem;
using EngineTests::FileTree;
using EngineTests::ModuleUnderTest;
using EngineTests::PathEvent;
using EngineTests::QueryEvent;

// Sends events into one module from eight threads while the main thread keeps planting,
// re-planting and cleaning up. After each planting the main thread publishes the added files, and
// the threads work on private copies that they refresh every 64 rounds, so a path they send may
// already be gone. Whether a decoy is hit is therefore left to timing, and the checks compare
// counters with each other instead. The threads must be joined before the counters are read and
// the harness is destroyed.
constexpr int kEventThreads = 8;
constexpr int kRounds = 5;

// The rules, with the sandbox drive's folder Target.
std::string Rules() {
  return R"({"meta": {"name": "n", "description": "d", "author": "a", "date": "t", "keyid": "q7k"},
        "rules": [{"meta": {"name": "n", "description": "d"},
                   "rules": {"createInFolders": [")" +
         EngineTests::RulesPath("Target") + R"(", "%DOCUMENTS%"],
                             "keywords": ["k", "invoice"], "extensions": [".txt", ".pdf"]}}]})";
}

// Every decoy path ever planted, in Windows form, shared with the event
// threads.
class PlantedPaths {
 public:
  void Publish(const std::set<std::string>& relative) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& file : relative) paths.push_back(EngineTests::WindowsPath(file));
  }
  // Returns a copy because a reference would be read while Publish grows the vector in another
  // thread.
  std::vector<std::string> Copy() const {
    std::lock_guard<std::mutex> lock(mutex);
    return paths;
  }

 private:
  mutable std::mutex mutex;
  std::vector<std::string> paths;
};

TEST(Concurrency, EventsWhilePlantingAndCleaningUp) {
  ModuleUnderTest harness;
  fs::create_directories(harness.DriveRoot() + "/Target");
  harness.PlantUserFiles(24);
  harness.WriteRules(Rules());
  // Taken before the module starts, so whatever is found beyond it later was planted.
  const FileTree userFiles = harness.DriveSnapshot();
  std::vector<std::string> userPaths;
  for (const auto& [file, content] : userFiles) userPaths.push_back(EngineTests::WindowsPath(file));
  ASSERT_TRUE(harness.Start());
  QMT::Module::Interface* module = harness.Module();

  PlantedPaths planted;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reportedHits{0};
  std::atomic<uint64_t> queryHits{0};
  std::atomic<uint64_t> userFileHits{0};
  std::atomic<uint64_t> inconsistentQueries{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kEventThreads; ++t) {
    // The thread number is captured by value, since the loop goes on changing it; the rest is
    // shared by reference and outlives the join.
    threads.emplace_back([&, t] {
      uint64_t round = 0;
      std::vector<std::string> decoys = planted.Copy();
      while (!stop.load()) {
        if (++round % 64 == 0) decoys = planted.Copy();
        const std::string& userPath = userPaths[(round + t) % userPaths.size()];
        if (module->OnEvent(TestHost::AsRecord(PathEvent(40 + t % 3, userPath, 128)))) {
          ++userFileHits;
        }
        if (decoys.empty()) continue;
        const std::string& decoy = decoys[(round * 7 + t) % decoys.size()];
        // Kinds run from 46 to 51 over the threads; thread 7, for example, sends 47.
        if (module->OnEvent(TestHost::AsRecord(PathEvent(46 + t % 6, decoy, 133)))) ++reportedHits;
        uint32_t cell = 0;
        const uint32_t writable = round % 2;
        const bool answer = module->OnEvent(TestHost::AsRecord(QueryEvent(decoy, &cell, writable)));
        // A query must answer true exactly when it set the cell to 1, and never when the cell was
        // passed as not writable.
        if (answer != (cell == 1) || (answer && writable == 0)) ++inconsistentQueries;
        if (answer) ++queryHits;
      }
    });
  }

  for (int round = 0; round < kRounds; ++round) {
    harness.Configure(1);
    planted.Publish(EngineTests::Added(userFiles, harness.DriveSnapshot()));
    // Configures again without a cleanup, so one set is replaced by another while events arrive.
    harness.Configure(1);
    planted.Publish(EngineTests::Added(userFiles, harness.DriveSnapshot()));
    EXPECT_TRUE(module->Cleanup());
  }
  // Let the threads screen a planted set once more before they stop.
  harness.Configure(1);
  planted.Publish(EngineTests::Added(userFiles, harness.DriveSnapshot()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  stop.store(true);
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(userFileHits.load(), 0u);
  EXPECT_EQ(inconsistentQueries.load(), 0u);
  // Only the decoy events may produce reports: one for each that was answered true, none for
  // queries.
  EXPECT_EQ(harness.Reporter().Reports().size(), reportedHits.load());
  EXPECT_GT(reportedHits.load(), 0u);
  EXPECT_GT(queryHits.load(), 0u);

  // Destroying comes first, as it must remove the last set and give back all memory before both
  // are checked.
  harness.Destroy();
  EXPECT_EQ(EngineTests::Differences(userFiles, harness.DriveSnapshot()),
            std::vector<std::string>{});
  EXPECT_EQ(harness.Allocator().Outstanding(), 0u);
}

}  // namespace
