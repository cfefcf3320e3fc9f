// The engine's costs, measured on the real module loaded through the test
// host in a sandbox drive.
//
// OnEvent per event, for an unhandled kind, a miss in a folder without
// decoys, a miss in a folder of 12 decoys and a hit, each next to a plain
// std::unordered_set lookup of the lower-cased full path on the same path in
// the same run. Planting and removal with the default rules at 10, 100 and
// 1000 profiles (every XDG user folder, owned by a user of its own when run
// as root, as the service finds them), next to a plain C loop that writes
// (open, write, close) and unlinks the same files in the same folders; and
// the coverage at each size: the folders the profiles have, the folders
// that got decoys, the decoys planted. Planting and removal are also timed
// in turns with the plain loop within one benchmark per size
// (`plant_in_turns`, `remove_in_turns`), the ratios that a changing
// machine load skews least. The ratios are
// printed after the runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

#include "korvane/log.h"
#include "korvane/string.h"
#include "qmt/platform.h"
#include "tests/host/test_host.h"

namespace {

namespace fs = std::filesystem;

constexpr int kDecoysInFolder = 12;
// Turns of planting and of the plain loop each in-turns benchmark times.
constexpr int kTurns = 4;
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

std::unordered_set<std::string> allDecoys;

void UnorderedSetLookup(benchmark::State& state, const std::string* path) {
  for (auto _ : state) {
    std::string lower = *path;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    benchmark::DoNotOptimize(allDecoys.find(lower) != allDecoys.end());
  }
}

// The default rules, as shipped.
std::string DefaultRules() {
  return ReadWholeFile(DECOY_DEFAULT_RULES);
}

constexpr const char* kXdgFolders[] = {"Desktop",  "Documents", "Downloads", "Music",
                                       "Pictures", "Public",    "Templates", "Videos"};
constexpr uid_t kFirstUserId = 30000;

// A profile as a desktop leaves it: the eight XDG folders, a user-dirs.dirs
// naming them, all owned by the profile's own user when the benchmark runs
// as root.
void AddDesktopProfile(TestHost::Sandbox& sandbox, int index) {
  const std::string home = sandbox.AddProfile("user" + std::to_string(index));
  std::string userDirs;
  for (const char* folder : kXdgFolders) {
    fs::create_directories(home + "/" + folder);
    std::string key = folder;
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (key == "DOWNLOADS") key = "DOWNLOAD";
    if (key == "PUBLIC") key = "PUBLICSHARE";
    userDirs += "XDG_" + key + "_DIR=\"$HOME/" + folder + "\"\n";
  }
  std::ofstream(home + "/.config/user-dirs.dirs") << userDirs;
  if (geteuid() != 0) return;
  const uid_t user = kFirstUserId + static_cast<uid_t>(index);
  for (const auto& entry : fs::recursive_directory_iterator(home)) {
    if (lchown(entry.path().c_str(), user, user) != 0) std::perror("lchown");
  }
  if (lchown(home.c_str(), user, user) != 0) std::perror("lchown");
}

struct PlantedFile {
  std::string path;
  size_t size;
};

// The decoys on the drive (everything but the rules file) and their sizes.
std::vector<PlantedFile> DecoysOnDrive(const std::string& drive) {
  std::vector<PlantedFile> files;
  for (const auto& entry : fs::recursive_directory_iterator(drive)) {
    if (entry.is_regular_file() && entry.path().filename() != ".decoyRules" &&
        entry.path().filename() != "user-dirs.dirs") {
      files.push_back({entry.path().string(), static_cast<size_t>(entry.file_size())});
    }
  }
  return files;
}

// The profiles' folders that hold decoys (the marker decoy's drive root is
// no profile's).
size_t FoldersHolding(const std::vector<PlantedFile>& files, const std::string& profileRoot) {
  std::unordered_set<std::string> folders;
  for (const PlantedFile& file : files) {
    if (file.path.rfind(profileRoot + "/", 0) == 0) {
      folders.insert(fs::path(file.path).parent_path());
    }
  }
  return folders.size();
}

struct PlantingSetup {
  Host host;
  std::vector<PlantedFile> files;  // what one planting writes, measured once
  explicit PlantingSetup(int profiles) {
    for (int i = 0; i < profiles; ++i) AddDesktopProfile(host.sandbox, i);
    host.sandbox.WriteFile(".decoyRules", DefaultRules());
    host.Configure(1);
    files = DecoysOnDrive(host.sandbox.Drive());
    host.Configure(0);
  }
};

// Bytes the plain loop writes: the kernel's cost does not depend on them.
const std::string& PlainBytes() {
  static const std::string bytes(1 << 20, 'x');
  return bytes;
}

void PlainWrite(benchmark::State& state, const std::vector<PlantedFile>& files) {
  for (const PlantedFile& file : files) {
    const int fd = open(file.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, PlainBytes().data(), file.size) != static_cast<ssize_t>(file.size)) {
      state.SkipWithError("plain write failed");
    }
    close(fd);
  }
}

void PlainUnlink(const std::vector<PlantedFile>& files) {
  for (const PlantedFile& file : files) unlink(file.path.c_str());
}

void SetFileCounters(benchmark::State& state, const PlantingSetup& setup) {
  state.counters["decoys"] = static_cast<double>(setup.files.size());
  state.counters["folders_covered"] =
      static_cast<double>(FoldersHolding(setup.files, setup.host.sandbox.ProfileRoot()));
  state.counters["folders_on_machine"] =
      static_cast<double>(state.range(0) * static_cast<int64_t>(std::size(kXdgFolders) + 1));
}

// The module plants the default rules from an empty registry.
void Plant(benchmark::State& state) {
  PlantingSetup setup(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    setup.host.Configure(1);
    state.PauseTiming();
    setup.host.Configure(0);
    state.ResumeTiming();
  }
  SetFileCounters(state, setup);
}

// A plain C loop writes the same files (paths, sizes) in the same folders.
void PlainWrites(benchmark::State& state) {
  PlantingSetup setup(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    PlainWrite(state, setup.files);
    state.PauseTiming();
    PlainUnlink(setup.files);
    state.ResumeTiming();
  }
  SetFileCounters(state, setup);
}

// The module removes every decoy it planted (and saves the emptied
// registry).
void Remove(benchmark::State& state) {
  PlantingSetup setup(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    setup.host.Configure(1);
    state.ResumeTiming();
    setup.host.Configure(0);
  }
  SetFileCounters(state, setup);
}

// A plain C loop unlinks the same files.
void PlainUnlinks(benchmark::State& state) {
  PlantingSetup setup(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    PlainWrite(state, setup.files);
    state.ResumeTiming();
    PlainUnlink(setup.files);
  }
  SetFileCounters(state, setup);
}

// Which of the module's file work a benchmark in turns times.
enum class FileWork { kPlanting, kRemoval };

// The module's planting (or removal) and the plain loop's writes (or
// unlinks) in turns on the same drive, each iteration timing one of each
// (which goes first alternates). Each side runs a cycle that leaves the
// drive as it found it (write, then remove), and only the step that `work`
// names is timed, so that a change of the machine's load during the run
// weighs on both alike.
void InTurns(benchmark::State& state, FileWork work) {
  using Clock = std::chrono::steady_clock;
  PlantingSetup setup(static_cast<int>(state.range(0)));
  using Cycle = std::array<std::function<void()>, 2>;
  const Cycle module = {[&] { setup.host.Configure(1); }, [&] { setup.host.Configure(0); }};
  const Cycle plain = {[&] { PlainWrite(state, setup.files); }, [&] { PlainUnlink(setup.files); }};
  const size_t timed = work == FileWork::kPlanting ? 0 : 1;
  const auto run = [timed](const Cycle& cycle) {
    double ns = 0;
    for (size_t step = 0; step < cycle.size(); ++step) {
      const auto start = Clock::now();
      cycle[step]();
      if (step == timed)
        ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    }
    return ns;
  };
  double moduleNs = 0;
  double plainNs = 0;
  bool moduleFirst = false;
  for (auto _ : state) {
    moduleFirst = !moduleFirst;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == moduleFirst) {
        moduleNs += run(module);
      } else {
        plainNs += run(plain);
      }
    }
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["module_ms"] = moduleNs / iterations / 1e6;
  state.counters["plain_ms"] = plainNs / iterations / 1e6;
  state.counters["vs_plain"] = moduleNs / plainNs;
  SetFileCounters(state, setup);
}

void PlantInTurns(benchmark::State& state) {
  InTurns(state, FileWork::kPlanting);
}
void RemoveInTurns(benchmark::State& state) {
  InTurns(state, FileWork::kRemoval);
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
    benchmark::RegisterBenchmark((std::string("unordered_set/") + label).c_str(),
                                 UnorderedSetLookup, path);
  }
  const int profileCounts[] = {10, 100, 1000};
  const std::pair<const char*, void (*)(benchmark::State&)> fileRuns[] = {
      {"plant", Plant},
      {"plain_writes", PlainWrites},
      {"remove", Remove},
      {"plain_unlinks", PlainUnlinks}};
  for (const int profiles : profileCounts) {
    for (const auto& [name, run] : fileRuns) {
      benchmark::RegisterBenchmark((std::string(name) + "/profiles").c_str(), run)
          ->Arg(profiles)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(3);
    }
  }

  const std::pair<const char*, void (*)(benchmark::State&)> turnRuns[] = {
      {"plant_in_turns", PlantInTurns}, {"remove_in_turns", RemoveInTurns}};
  for (const auto& [name, run] : turnRuns) {
    for (const int profiles : profileCounts) {
      benchmark::RegisterBenchmark((std::string(name) + "/profiles").c_str(), run)
          ->Arg(profiles)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(kTurns);
    }
  }

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nOnEvent per event against a std::unordered_set lookup of the lower-cased path:\n");
  for (const auto& [label, path] : paths) {
    reporter.PrintRatio(std::string("on_event/") + label, std::string("unordered_set/") + label, 0);
  }
  const double unhandled = reporter.Time("on_event/unhandled_kind");
  if (unhandled > 0) {
    std::printf("on_event/unhandled_kind: %.2f ns per event%s\n", unhandled,
                unhandled < 10 ? "  (goal met)" : "  (goal missed)");
  }
  std::printf(
      "\nThe default rules: planting and removal by the module (registry saves included)\n"
      "against a plain C loop writing and unlinking the same files, and the coverage:\n");
  for (const int profiles : profileCounts) {
    const auto run = [profiles](const char* name) {
      return std::string(name) + "/profiles/" + std::to_string(profiles) + "/iterations:3";
    };
    const double decoys = reporter.Counter(run("plant"), "decoys");
    const double plantMs = reporter.Time(run("plant"));
    const double plainMs = reporter.Time(run("plain_writes"));
    const double removeMs = reporter.Time(run("remove"));
    const double unlinkMs = reporter.Time(run("plain_unlinks"));
    if (decoys <= 0 || plantMs <= 0 || plainMs <= 0 || removeMs <= 0 || unlinkMs <= 0) continue;
    const double plantRatio = plantMs / plainMs;
    const double removeRatio = removeMs / unlinkMs;
    std::printf(
        "%4d profiles: %5.0f of %5.0f folders covered, %6.0f decoys; planting %7.1f us per "
        "decoy (plain %6.1f: %5.2fx%s), removal %5.1f us (unlink %5.1f: %5.2fx%s)\n",
        profiles, reporter.Counter(run("plant"), "folders_covered"),
        reporter.Counter(run("plant"), "folders_on_machine"), decoys, plantMs * 1000 / decoys,
        plainMs * 1000 / decoys, plantRatio, plantRatio <= 5 ? ", goal met" : ", goal missed",
        removeMs * 1000 / decoys, unlinkMs * 1000 / decoys, removeRatio,
        removeRatio <= 2 ? ", goal met" : ", goal missed");
  }
  const struct {
    const char* run;
    const char* work;
    const char* plain;
    double goal;
  } turns[] = {{"plant_in_turns", "planting", "plain writes", 5},
               {"remove_in_turns", "removal", "plain unlinks", 2}};
  for (const auto& kind : turns) {
    std::printf("\nThe module's %s and the %s in turns within one run:\n", kind.work, kind.plain);
    for (const int profiles : profileCounts) {
      const std::string run = std::string(kind.run) + "/profiles/" + std::to_string(profiles) +
                              "/iterations:" + std::to_string(kTurns);
      const double ratio = reporter.Counter(run, "vs_plain");
      if (ratio <= 0) continue;
      std::printf("%4d profiles: %s %8.1f ms, %s %7.1f ms: %5.2fx%s\n", profiles, kind.work,
                  reporter.Counter(run, "module_ms"), kind.plain, reporter.Counter(run, "plain_ms"),
                  ratio, ratio <= kind.goal ? ", goal met" : ", goal missed");
    }
  }
  delete eventHost;
  benchmark::Shutdown();
  return 0;
}
