// The engine's costs, measured on the real module loaded through the test
// host in a sandbox drive.
//
// OnEvent per event, for an unhandled kind, a miss in a folder without
// decoys, a miss in a folder of 12 decoys and a hit, each next to two
// baselines on the same path in the same run: the floor of work the
// algorithm cannot avoid (lower-casing a copy of the path, taking its folder
// and the MD5 digest of the folder), and a plain std::unordered_set lookup of
// the lower-cased full path. Planting: the example rules over 5 to 50
// profiles (decoys per second), next to saving a registry of the size the
// run ends with, since the registry is saved after every decoy. The ratios
// are printed after the runs.
#include <benchmark/benchmark.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "korvane/hashes.h"
#include "korvane/path.h"
#include "korvane/string.h"
#include "qmt/platform.h"
#include "store/record_store.h"
#include "test_host.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDecoysInFolder = 12;
constexpr const char* kDecoyFolder = "C:\\Decoys";
constexpr const char* kPlainPath = "C:\\Users\\alice\\Documents\\Quarterly report 2026.odt";
constexpr const char* kMissInDecoyFolder = "C:\\Decoys\\Quarterly report 2026.odt";

// Eight entries of the same folder give 8 to 16 ".txt" decoys there; the
// set-up plants until there are exactly 12.
constexpr const char* kDecoyFolderRules =
    R"({"meta": {"name": "n", "description": "d", "author": "a", "date": "t", "keyid": "q7k"},
        "rules": [{"meta": {"name": "n", "description": "d"}, "rules": {
          "createInFolders": ["C:\\Decoys", "C:\\Decoys", "C:\\Decoys", "C:\\Decoys",
                              "C:\\Decoys", "C:\\Decoys", "C:\\Decoys", "C:\\Decoys"],
          "keywords": ["invoice"], "extensions": [".txt"]}}]})";

class CountingReporter final : public QMT::Module::Reporter {
 public:
  bool Report(uint64_t) override {
    ++reports;
    return true;
  }
  uint64_t reports = 0;
};

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A started module in a sandbox, for as long as the benchmarks run.
struct Host {
  TestHost::Sandbox sandbox;
  TestHost::LoadedModule library;
  TestHost::CountingAllocator allocator;
  CountingReporter reporter;
  TestHost::FakeServices services{&reporter};
  int second = 0;
  QMT::Module::Interface* module = nullptr;

  Host() {
    module = library.Init(&allocator);
    module->Attach(&services, &second);
    module->Start(nullptr);
  }
  ~Host() {
    module->Destroy(1);
    library.Uninit();
  }
  void Configure(int mode) {
    TestHost::FixedSettings settings(mode);
    module->Configure(&settings);
  }
};

Host* eventHost = nullptr;
std::string hitPath;

// Plants exactly kDecoysInFolder decoys into C:\Decoys; answers one of them.
bool PrepareEventHost() {
  eventHost = new Host();
  eventHost->sandbox.AddProfile("alice");
  fs::create_directories(eventHost->sandbox.Drive() + "/Decoys");
  eventHost->sandbox.WriteFile(".decoyRules", kDecoyFolderRules);
  for (int attempt = 0; attempt < 100; ++attempt) {
    eventHost->Configure(1);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(eventHost->sandbox.Drive() + "/Decoys")) {
      names.push_back(entry.path().filename().string());
    }
    if (names.size() == kDecoysInFolder) {
      hitPath = std::string(kDecoyFolder) + "\\" + names[names.size() / 2];
      return true;
    }
  }
  return false;
}

std::vector<uint8_t> PathEvent(uint32_t kind, const std::string& path) {
  std::vector<uint8_t> record(128 + path.size() + 1, 0);
  std::memcpy(record.data(), &kind, sizeof kind);
  const uint16_t offset = 128;
  std::memcpy(record.data() + 44, &offset, sizeof offset);
  std::memcpy(record.data() + offset, path.c_str(), path.size() + 1);
  return record;
}

void OnEvent(benchmark::State& state, uint32_t kind, const std::string* path) {
  const std::vector<uint8_t> record = PathEvent(kind, *path);
  const auto* event = TestHost::AsRecord(record);
  const uint64_t allocationsBefore = eventHost->allocator.Allocations();
  for (auto _ : state) benchmark::DoNotOptimize(eventHost->module->OnEvent(event));
  state.counters["allocations_per_event"] = benchmark::Counter(
      static_cast<double>(eventHost->allocator.Allocations() - allocationsBefore),
      benchmark::Counter::kAvgIterations);
}

// The work no matching can avoid: a lower-cased copy, its folder, the
// folder's digest.
void Floor(benchmark::State& state, const std::string* path) {
  for (auto _ : state) {
    Korvane::Utils::String copy(path->c_str(), false);
    copy.ConvertToLower();
    Korvane::Utils::String folder;
    Korvane::OS::Path::CopyDirectoryName(copy, folder, false);
    Korvane::Hashes::MD5 md5;
    Korvane::Hashes::GenericHash::ComputeFromString(md5, folder);
    benchmark::DoNotOptimize(md5.GetValue());
  }
}

std::unordered_set<std::string> allDecoys;

void UnorderedSetLookup(benchmark::State& state, const std::string* path) {
  for (auto _ : state) {
    std::string lower = *path;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    benchmark::DoNotOptimize(allDecoys.find(lower) != allDecoys.end());
  }
}

// Example rules over `profiles` users; each iteration removes the previous
// set and plants a new one.
void Plant(benchmark::State& state) {
  const int profiles = static_cast<int>(state.range(0));
  Host host;
  for (int i = 0; i < profiles; ++i) host.sandbox.AddProfile("user" + std::to_string(i));
  fs::create_directories(host.sandbox.Drive() + "/Shared");
  host.sandbox.WriteFile(".decoyRules", ReadWholeFile(DECOY_EXAMPLE_RULES));
  Korvane::Platform::SetUserName("user0");
  uint64_t decoys = 0;
  for (auto _ : state) {
    host.Configure(1);
    state.PauseTiming();
    for (const auto& entry : fs::recursive_directory_iterator(host.sandbox.Drive())) {
      if (entry.is_regular_file() && entry.path().filename() != ".decoyRules") ++decoys;
    }
    state.ResumeTiming();
  }
  Korvane::Platform::SetUserName(nullptr);
  state.counters["decoys_per_run"] =
      benchmark::Counter(static_cast<double>(decoys), benchmark::Counter::kAvgIterations);
  state.counters["decoys_per_s"] =
      benchmark::Counter(static_cast<double>(decoys), benchmark::Counter::kIsRate);
}

// One save of a registry holding `folders` records of five decoy paths each,
// the size a planting run over (folders - 3) / 2 profiles ends with.
void SaveRegistry(benchmark::State& state) {
  const uint32_t folders = static_cast<uint32_t>(state.range(0));
  TestHost::Sandbox sandbox;
  Korvane::Collections::DB::RecordStore store;
  store.Open("${P}\\bench-registry.db", 10, 1000, 100, 0x1A01, 3, 0, nullptr, 1, 0xFFFFFFFF,
             nullptr);
  for (uint32_t f = 0; f < folders; ++f) {
    Korvane::Collections::DB::StringList paths;
    const std::string folder = "c:\\users\\user" + std::to_string(f) + "\\documents";
    for (int d = 0; d < 5; ++d) {
      const std::string path = folder + "\\ainvoice_ab3 q" + std::to_string(d) + "wq7k.docx";
      paths.Add(Korvane::Utils::String(path.c_str(), false));
    }
    Korvane::Types::UInt128 key{};
    key.words[0] = f + 1;
    store.Set(key, paths, true);
  }
  for (auto _ : state) benchmark::DoNotOptimize(store.Save());
  store.Close();
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times[run.benchmark_name()] = run.GetAdjustedRealTime();
        const auto decoys = run.counters.find("decoys_per_run");
        if (decoys != run.counters.end()) decoysPerRun[run.benchmark_name()] = decoys->second;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Time(const std::string& name) const {
    const auto found = times.find(name);
    return found == times.end() ? 0 : found->second;
  }
  void PrintRatio(const std::string& measured, const std::string& baseline, double goal) const {
    const double m = Time(measured);
    const double b = Time(baseline);
    if (m <= 0 || b <= 0) return;
    std::printf("%-34s / %-34s = %6.2f%s\n", measured.c_str(), baseline.c_str(), m / b,
                goal > 0 ? (m / b <= goal ? "  (goal met)" : "  (goal missed)") : "");
  }

  std::map<std::string, double> times;
  std::map<std::string, double> decoysPerRun;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!PrepareEventHost()) {
    std::fprintf(stderr, "could not plant exactly %d decoys into one folder\n", kDecoysInFolder);
    return 1;
  }
  for (const auto& entry : fs::directory_iterator(eventHost->sandbox.Drive() + "/Decoys")) {
    std::string path = std::string(kDecoyFolder) + "\\" + entry.path().filename().string();
    for (char& c : path) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    allDecoys.insert(path);
  }

  static const std::string plain = kPlainPath;
  static const std::string missInDecoys = kMissInDecoyFolder;
  const std::pair<const char*, const std::string*> paths[] = {
      {"miss_plain_folder", &plain}, {"miss_decoy_folder", &missInDecoys}, {"hit", &hitPath}};
  benchmark::RegisterBenchmark("on_event/unhandled_kind", OnEvent, 43u, &plain);
  for (const auto& [label, path] : paths) {
    benchmark::RegisterBenchmark((std::string("on_event/") + label).c_str(), OnEvent, 40u, path);
    benchmark::RegisterBenchmark((std::string("floor/") + label).c_str(), Floor, path);
    benchmark::RegisterBenchmark((std::string("unordered_set/") + label).c_str(),
                                 UnorderedSetLookup, path);
  }
  const int profileCounts[] = {5, 10, 25, 50};
  for (const int profiles : profileCounts) {
    benchmark::RegisterBenchmark("plant/profiles", Plant)
        ->Arg(profiles)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RegisterBenchmark("save_registry/folders", SaveRegistry)
        ->Arg(2 * profiles + 3)
        ->Unit(benchmark::kMicrosecond);
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nOnEvent per event relative to its baselines on the same path:\n");
  const double goals[] = {1.5, 0, 3.0};
  int i = 0;
  for (const auto& [label, path] : paths) {
    reporter.PrintRatio(std::string("on_event/") + label, std::string("floor/") + label,
                        goals[i++]);
    reporter.PrintRatio(std::string("on_event/") + label, std::string("unordered_set/") + label, 0);
  }
  const double unhandled = reporter.Time("on_event/unhandled_kind");
  if (unhandled > 0) {
    std::printf("on_event/unhandled_kind: %.2f ns per event%s\n", unhandled,
                unhandled < 10 ? "  (goal met)" : "  (goal missed)");
  }
  std::printf(
      "\nPlanting the example rules; saving estimated as one save of the final\n"
      "registry size per decoy (an upper bound, the registry grows during the run):\n");
  for (const int profiles : profileCounts) {
    const std::string plant = "plant/profiles/" + std::to_string(profiles) + "/iterations:3";
    const std::string save = "save_registry/folders/" + std::to_string(2 * profiles + 3);
    const double runMs = reporter.Time(plant);
    const double saveUs = reporter.Time(save);
    const auto decoys = reporter.decoysPerRun.find(plant);
    if (runMs <= 0 || saveUs <= 0 || decoys == reporter.decoysPerRun.end()) continue;
    const double savingMs = decoys->second * saveUs / 1000;
    std::printf(
        "%2d profiles: %4.0f decoys in %8.1f ms, %6.0f decoys/s, %5.1f ms per profile,"
        " saving <= %4.1f%% of the run\n",
        profiles, decoys->second, runMs, decoys->second / runMs * 1000, runMs / profiles,
        100 * savingMs / runMs);
  }
  delete eventHost;
  benchmark::Shutdown();
  return 0;
}
