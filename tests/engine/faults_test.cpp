// Whole planting runs with one failure injected: the host allocator failing
// its Nth allocation, or the file system failing its Nth create, write or
// rename, for N spread over the run. Whatever fails, the module must not
// crash, must return every block, must leave the user's files alone and must
// leave a registry file that loads.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "qmt/fault_switch.h"
#include "tests/engine/engine_harness.h"

namespace {

using EngineTests::FileTree;
using EngineTests::ModuleUnderTest;
using Korvane::Platform::FaultPoint;

constexpr int kUserFileCount = 40;
constexpr uint64_t kSpreadPoints = 40;

// 1 to `first` one by one, then `kSpreadPoints` points evenly over the
// rest of `total`.
std::vector<uint64_t> Spread(uint64_t total, uint64_t first) {
  std::vector<uint64_t> points;
  for (uint64_t n = 1; n <= first && n <= total; ++n) points.push_back(n);
  for (uint64_t i = 1; i <= kSpreadPoints && total > first; ++i) {
    points.push_back(first + (total - first) * i / kSpreadPoints);
  }
  return points;
}

struct Outcome {
  uint64_t allocations = 0;
  uint32_t faultCalls = 0;
};

// Plants with the example rules and destroys the module, with `arm` called
// just before Init; checks everything a failure must not break.
template <typename Arm>
Outcome PlantAndDestroy(Arm arm, FaultPoint watched, const std::string& label) {
  ModuleUnderTest harness;
  harness.PlantUserFiles(kUserFileCount);
  harness.WriteRules(EngineTests::ExampleRules());
  const FileTree userFiles = harness.DriveSnapshot();
  arm(harness.Allocator());
  if (harness.Start() || harness.Module() != nullptr) {
    harness.Configure(1);
    harness.Configure(1);
  }
  harness.Destroy();
  Outcome outcome{harness.Allocator().Allocations(), Korvane::Platform::FaultCalls(watched)};
  Korvane::Platform::DisarmFaults();

  EXPECT_EQ(harness.Allocator().Outstanding(), 0u) << label;
  EXPECT_TRUE(harness.Allocator().Problems().empty()) << label;
  const FileTree now = harness.DriveSnapshot();
  for (const auto& [path, content] : userFiles) {
    const auto found = now.find(path);
    EXPECT_TRUE(found != now.end() && found->second == content) << label << ": " << path;
  }
  EXPECT_TRUE(EngineTests::ReadRegistry(harness.RegistryFile()).has_value()) << label;
  return outcome;
}

TEST(FaultInjection, AllocationFailuresAnywhereInARun) {
  const Outcome clean =
      PlantAndDestroy([](TestHost::CountingAllocator&) {}, FaultPoint::kCreate, "no failure");
  ASSERT_GT(clean.allocations, 1000u);
  for (const uint64_t n : Spread(clean.allocations, 30)) {
    PlantAndDestroy([n](TestHost::CountingAllocator& allocator) { allocator.FailAllocation(n); },
                    FaultPoint::kCreate, "allocation " + std::to_string(n));
  }
}

class FileSystemFaults : public ::testing::TestWithParam<FaultPoint> {};

TEST_P(FileSystemFaults, NthCallFailsAnywhereInARun) {
  const FaultPoint point = GetParam();
  const Outcome clean = PlantAndDestroy(
      [](TestHost::CountingAllocator&) { Korvane::Platform::DisarmFaults(); }, point, "no failure");
  ASSERT_GE(clean.faultCalls, 4u);
  for (const uint64_t n : Spread(clean.faultCalls, 10)) {
    PlantAndDestroy(
        [point, n](TestHost::CountingAllocator&) {
          Korvane::Platform::ArmFault(point, static_cast<uint32_t>(n));
        },
        point, "call " + std::to_string(n));
  }
}

INSTANTIATE_TEST_SUITE_P(CreateWriteRename, FileSystemFaults,
                         ::testing::Values(FaultPoint::kCreate, FaultPoint::kWrite,
                                           FaultPoint::kRename),
                         [](const ::testing::TestParamInfo<FaultPoint>& test) {
                           switch (test.param) {
                             case FaultPoint::kCreate:
                               return std::string("Create");
                             case FaultPoint::kWrite:
                               return std::string("Write");
                             default:
                               return std::string("Rename");
                           }
                         });

}  // namespace
