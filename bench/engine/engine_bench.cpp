// The engine's costs, measured on the real module loaded through the test
// host in a sandbox drive.
//
// OnEvent per event, for an unhandled kind, a miss in a folder without
// decoys, a miss in a folder of 12 decoys and a hit, each next to two
// baselines on the same path in the same run: the floor of work the
// algorithm cannot avoid (lower-casing a copy of the path, taking its folder
// and the MD5 digest of the folder), and a plain std::unordered_set lookup of
// the lower-cased full path. Planting: decoys per second into 10, 100 and
// 1000 folders and the share of the time spent saving the registry (timed
// between the engine's log records around each save), next to writing the
// same files plainly in the same folders. The ratios are printed after the
// runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "korvane/hashes.h"
#include "korvane/log.h"
#include "korvane/path.h"
#include "korvane/string.h"
#include "qmt/platform.h"
#include "tests/host/test_host.h"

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

// Planting into `folders` folders: profiles with five placeholder folders
// each (one rule per placeholder, the built-in keywords and extensions),
// one of them ignored so that with the marker decoy's folder the registry
// holds exactly `folders` records. Each iteration starts from an empty set.
std::string PlantingRules() {
  std::string rules = R"({"meta": {"name": "n", "description": "d", "author": "a", "date": "t",
    "keyid": "q7k"}, "rules": [)";
  const char* patterns[] = {"%USER%", "%DOCUMENTS%", "%DOWNLOADS%", "%DESKTOP%", "%PICTURES%"};
  for (const char* pattern : patterns) {
    if (pattern != patterns[0]) rules += ",";
    rules += R"({"meta": {"name": "r", "description": "d"}, "rules": {"createInFolders": [")";
    rules += pattern;
    rules += R"("], "ignoreFolders": ["\\p0\\Pictures"]}})";
  }
  return rules + "]}";
}

// Time spent between the engine's "saving the registry" and "registry
// saved" records, summed while a planting benchmark runs.
namespace saving {
constexpr uint32_t kFile = Korvane::Log::Fnv1a("decoy_creation.cpp", true);
constexpr uint32_t kStart = Korvane::Log::Fnv1a("saving the registry", false);
constexpr uint32_t kEnd = Korvane::Log::Fnv1a("registry saved", false);
std::chrono::steady_clock::time_point started;
std::chrono::nanoseconds total{0};
uint64_t saves = 0;

void Watch(const Korvane::Log::Record* record) {
  if (record->fileId != kFile) return;
  if (record->msgId == kStart) {
    started = std::chrono::steady_clock::now();
  } else if (record->msgId == kEnd) {
    total += std::chrono::steady_clock::now() - started;
    ++saves;
  }
}
}  // namespace saving

struct PlantedFile {
  std::string path;
  std::string content;
};

// The decoys on the drive (everything but the rules file), with content.
std::vector<PlantedFile> DecoysOnDrive(const std::string& drive) {
  std::vector<PlantedFile> files;
  for (const auto& entry : fs::recursive_directory_iterator(drive)) {
    if (entry.is_regular_file() && entry.path().filename() != ".decoyRules") {
      files.push_back({entry.path().string(), ReadWholeFile(entry.path().string())});
    }
  }
  return files;
}

struct PlantingSetup {
  Host host;
  explicit PlantingSetup(int folders) {
    for (int i = 0; i < folders / 5; ++i) host.sandbox.AddProfile("p" + std::to_string(i));
    host.sandbox.WriteFile(".decoyRules", PlantingRules());
    host.Configure(0);
  }
};

void Plant(benchmark::State& state) {
  PlantingSetup setup(static_cast<int>(state.range(0)));
  uint64_t decoys = 0;
  saving::total = std::chrono::nanoseconds{0};
  saving::saves = 0;
  std::chrono::nanoseconds planting{0};
  Korvane::Log::fnLogCallback.store(&saving::Watch);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    setup.host.Configure(1);
    planting += std::chrono::steady_clock::now() - start;
    state.PauseTiming();
    for (const auto& entry : fs::recursive_directory_iterator(setup.host.sandbox.Drive())) {
      if (entry.is_regular_file() && entry.path().filename() != ".decoyRules") ++decoys;
    }
    setup.host.Configure(0);
    state.ResumeTiming();
  }
  Korvane::Log::fnLogCallback.store(nullptr);
  state.counters["decoys_per_run"] =
      benchmark::Counter(static_cast<double>(decoys), benchmark::Counter::kAvgIterations);
  state.counters["decoys_per_s"] =
      benchmark::Counter(static_cast<double>(decoys), benchmark::Counter::kIsRate);
  state.counters["saves_per_run"] =
      benchmark::Counter(static_cast<double>(saving::saves), benchmark::Counter::kAvgIterations);
  state.counters["saving_share_pct"] =
      100.0 * static_cast<double>(saving::total.count()) / static_cast<double>(planting.count());
}

// What a user would do instead: write the same files (same folders, same
// names with a suffix, same bytes) with plain open, write and close.
void PlainWrites(benchmark::State& state) {
  PlantingSetup setup(static_cast<int>(state.range(0)));
  setup.host.Configure(1);
  const std::vector<PlantedFile> files = DecoysOnDrive(setup.host.sandbox.Drive());
  setup.host.Configure(0);
  for (auto _ : state) {
    for (const PlantedFile& file : files) {
      const std::string path = file.path + ".plain";
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0 || write(fd, file.content.data(), file.content.size()) !=
                        static_cast<ssize_t>(file.content.size())) {
        state.SkipWithError("plain write failed");
      }
      close(fd);
    }
    state.PauseTiming();
    for (const PlantedFile& file : files) unlink((file.path + ".plain").c_str());
    state.ResumeTiming();
  }
  state.counters["decoys_per_run"] = static_cast<double>(files.size());
  state.counters["decoys_per_s"] = benchmark::Counter(
      static_cast<double>(files.size() * state.iterations()), benchmark::Counter::kIsRate);
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times[run.benchmark_name()] = run.GetAdjustedRealTime();
        for (const auto& [name, counter] : run.counters) {
          counters[run.benchmark_name()][name] = counter.value;
        }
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

  double Counter(const std::string& run, const std::string& name) const {
    const auto found = counters.find(run);
    if (found == counters.end()) return 0;
    const auto value = found->second.find(name);
    return value == found->second.end() ? 0 : value->second;
  }

  std::map<std::string, double> times;
  std::map<std::string, std::map<std::string, double>> counters;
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
  const int folderCounts[] = {10, 100, 1000};
  for (const int folders : folderCounts) {
    benchmark::RegisterBenchmark("plant/folders", Plant)
        ->Arg(folders)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RegisterBenchmark("plain_writes/folders", PlainWrites)
        ->Arg(folders)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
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
      "\nPlanting (the module, registry saves included) against writing the same files\n"
      "plainly in the same folders; time per decoy and the share spent saving:\n");
  double firstPerDecoy = 0;
  for (const int folders : folderCounts) {
    const std::string plant = "plant/folders/" + std::to_string(folders) + "/iterations:3";
    const std::string plainRun =
        "plain_writes/folders/" + std::to_string(folders) + "/iterations:3";
    const double plantMs = reporter.Time(plant);
    const double plainMs = reporter.Time(plainRun);
    const double decoys = reporter.Counter(plant, "decoys_per_run");
    const double plainFiles = reporter.Counter(plainRun, "decoys_per_run");
    if (plantMs <= 0 || plainMs <= 0 || decoys <= 0 || plainFiles <= 0) continue;
    const double perDecoyUs = plantMs * 1000 / decoys;
    const double plainPerFileUs = plainMs * 1000 / plainFiles;
    const double ratio = perDecoyUs / plainPerFileUs;
    std::printf(
        "%4d folders: %5.0f decoys, %7.0f decoys/s, %6.1f us per decoy (plain %5.1f us: "
        "%5.2fx%s), %4.1f saves, saving %4.1f%% of the time\n",
        folders, decoys, decoys / plantMs * 1000, perDecoyUs, plainPerFileUs, ratio,
        ratio <= 10 ? ", goal met" : ", goal missed", reporter.Counter(plant, "saves_per_run"),
        reporter.Counter(plant, "saving_share_pct"));
    if (firstPerDecoy == 0) {
      firstPerDecoy = perDecoyUs;
    } else {
      const double growth = perDecoyUs / firstPerDecoy;
      std::printf("      time per decoy relative to %d folders: %5.2fx%s\n", folderCounts[0],
                  growth, growth <= 1.5 ? "  (goal met)" : "  (goal missed)");
    }
  }
  delete eventHost;
  benchmark::Shutdown();
  return 0;
}
