// Protection of the default rules, measured: a simulated ransomware walks two
// realistic homes (user folders with subfolders, about 320 files each) in
// name order, in reverse name order and in the order the file system lists
// them, and the first alert stops it. The figure is the number of user files
// it rewrote before the touch that raised that alert, over several runs (the
// decoy names, and so the native order, change from run to run). Baseline:
// the rules shipped before the default rules, now examples/decoy-rules-settings.json
// (decoys first in Documents and Downloads, last on the current user's
// desktop and in a shared folder), run as root as the service runs. The ratio printed is baseline /
// default (the larger, the more user files the default rules save).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hosts/decoyd/alerts/alert_output.h"
#include "hosts/decoyd/cli/commands.h"
#include "hosts/decoyd/cli/host_setup.h"
#include "hosts/decoyd/demo/example_rules.h"
#include "hosts/decoyd/demo/ransomware_trial.h"
#include "hosts/decoyd/hosting/module_host.h"
#include "hosts/decoyd/hosting/registry_view.h"
#include "qmt/platform.h"

namespace {

using Decoyd::WalkOrder;

std::string PreviousRules() {
  std::ifstream in(BENCH_PREVIOUS_RULES, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A home as people have them: files in the profile folder itself, in every
// user folder and in subfolders two levels down.
struct TreeFolder {
  const char* path;
  const char* stem;
  const char* extension;
  int files;
};
constexpr TreeFolder kHome[] = {
    {"", "notes", ".txt", 3},
    {"Desktop", "Screenshot", ".png", 8},
    {"Desktop/Old stuff", "draft", ".txt", 6},
    {"Documents", "Letter", ".docx", 14},
    {"Documents/Work", "Report Q", ".xlsx", 16},
    {"Documents/Work/2025", "meeting-minutes", ".docx", 12},
    {"Documents/Taxes", "2024 tax", ".pdf", 10},
    {"Documents/Recipes", "recipe", ".txt", 9},
    {"Documents/Thesis", "chapter", ".tex", 12},
    {"Downloads", "setup", ".pdf", 18},
    {"Downloads/Invoices", "INV-", ".pdf", 14},
    {"Pictures", "IMG_", ".jpg", 20},
    {"Pictures/Holiday 2024", "DSC", ".jpg", 30},
    {"Pictures/Family", "family", ".jpg", 24},
    {"Pictures/Wallpapers", "wall", ".png", 8},
    {"Music", "track", ".mp3", 10},
    {"Music/Favourite band/First album", "song", ".flac", 12},
    {"Music/Podcasts", "episode", ".ogg", 10},
    {"Videos", "clip", ".mp4", 8},
    {"Videos/Birthday", "VID", ".mp4", 10},
    {"Templates", "template", ".odt", 4},
    {"Public", "shared", ".txt", 4},
    {"Projects/website", "index", ".html", 12},
    {"Projects/scripts", "backup", ".sh", 10},
};
constexpr const char* kProfiles[] = {"alice", "bob"};

void WriteTree(const std::string& home) {
  for (const TreeFolder& folder : kHome) {
    const std::string path = folder.path[0] == '\0' ? home : home + "/" + folder.path;
    std::filesystem::create_directories(path);
    for (int i = 1; i <= folder.files; ++i) {
      std::ofstream file(path + "/" + folder.stem + std::to_string(i) + folder.extension,
                         std::ios::binary);
      for (int line = 0; line < 32; ++line) file << "line " << line << " of an ordinary file\n";
    }
  }
}

struct Figures {
  std::vector<size_t> before;  // user files rewritten before the first alert, one per run
  size_t unalerted = 0;        // runs that ended without an alert
};
std::map<std::pair<int, int>, Figures> gFigures;  // (rules, order) -> figures

// One run: a fresh machine in a folder of its own, planted, walked, removed.
bool RunOnce(const std::string& rules, WalkOrder order, Decoyd::TrialOutcome& outcome,
             std::string& error) {
  std::string root = std::string(BENCH_WORK_FOLDER) + "/machine-XXXXXX";
  if (mkdtemp(root.data()) == nullptr) {
    error = "cannot make a folder under " BENCH_WORK_FOLDER;
    return false;
  }
  const std::string drive = root + "/c";
  for (const char* profile : kProfiles) WriteTree(drive + "/home/" + profile);
  std::filesystem::create_directories(drive + "/Shared");
  std::ofstream(drive + "/.decoyRules") << rules;

  Decoyd::Options options;
  options.driveRoot = drive;
  options.profileRoot = drive + "/home";
  options.dataFolder = root + "/data";
  Decoyd::ApplyPlatformSettings(options);
  // The service runs as root: a rule limited to the current user finds root.
  Korvane::Platform::SetUserName("root");

  const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int stopSignals = Decoyd::StopSignalDescriptor();
  bool ran = false;
  {
    Decoyd::ModuleHost host;
    Decoyd::AlertOutput output(quiet);
    int status = 0;
    std::unique_ptr<Decoyd::Daemon> daemon =
        Decoyd::PlantAndWatch(options, host, output, error, status);
    if (daemon) {
      std::vector<Decoyd::RegisteredFolder> folders;
      std::set<std::string> decoys;
      if (Decoyd::ReadRegistry(folders, error)) {
        for (const auto& folder : folders) {
          for (const auto& decoy : folder.decoys) decoys.insert(decoy.nativePath);
        }
        ran = Decoyd::RunRansomwareTrial(*daemon, stopSignals, options.profileRoot, order, decoys,
                                         nullptr, outcome, error);
      }
      host.Shutdown();
    }
  }
  close(stopSignals);
  close(quiet);
  std::filesystem::remove_all(root);
  return ran;
}

constexpr const char* kOrderNames[] = {"name", "reverse", "native"};
constexpr const char* kRulesNames[] = {"previous", "default"};
constexpr int kRuns = 20;
// The goal: no run rewrites more user files than this before the alert.
constexpr size_t kGoal = 10;

void BM_FilesRewrittenBeforeAlert(benchmark::State& state) {
  const int rulesIndex = static_cast<int>(state.range(0));
  const int orderIndex = static_cast<int>(state.range(1));
  const std::string rules = rulesIndex == 0 ? PreviousRules() : Decoyd::kExampleRules;
  Figures& figures = gFigures[{rulesIndex, orderIndex}];
  for (auto _ : state) {
    Decoyd::TrialOutcome outcome;
    std::string error;
    if (!RunOnce(rules, static_cast<WalkOrder>(orderIndex), outcome, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    figures.before.push_back(outcome.before);
    if (!outcome.alerted) ++figures.unalerted;
  }
  const auto& before = figures.before;
  size_t total = 0;
  for (size_t count : before) total += count;
  state.counters["files_before_alert_max"] =
      static_cast<double>(*std::max_element(before.begin(), before.end()));
  state.counters["files_before_alert_mean"] =
      static_cast<double>(total) / static_cast<double>(before.size());
  state.counters["runs_without_alert"] = static_cast<double>(figures.unalerted);
  state.counters["runs_over_goal"] = static_cast<double>(
      std::count_if(before.begin(), before.end(), [](size_t count) { return count > kGoal; }));
  state.SetLabel(std::string(kRulesNames[rulesIndex]) + " rules, " + kOrderNames[orderIndex] +
                 " order");
}
BENCHMARK(BM_FilesRewrittenBeforeAlert)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Iterations(kRuns)
    ->Unit(benchmark::kMillisecond);

double Mean(const std::vector<size_t>& values) {
  size_t total = 0;
  for (size_t value : values) total += value;
  return values.empty() ? 0.0 : static_cast<double>(total) / static_cast<double>(values.size());
}

}  // namespace

int main(int argc, char** argv) {
  Decoyd::ModuleHost::InstallLogging(5);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  size_t userFiles = 0;
  for (const TreeFolder& folder : kHome) userFiles += static_cast<size_t>(folder.files);
  std::printf(
      "\nuser files rewritten before the first alert, %d runs each, %zu user files"
      " (runs_over_goal: runs with more than %zu):\n",
      kRuns, userFiles * std::size(kProfiles), kGoal);
  std::printf("%-8s %18s %18s %14s\n", "order", "previous max/mean", "default max/mean",
              "ratio (mean)");
  for (int order = 0; order < 3; ++order) {
    const Figures& previous = gFigures[{0, order}];
    const Figures& current = gFigures[{1, order}];
    if (previous.before.empty() || current.before.empty()) continue;
    const double previousMean = Mean(previous.before);
    const double currentMean = Mean(current.before);
    char previousText[32];
    char currentText[32];
    std::snprintf(previousText, sizeof previousText, "%zu / %.1f",
                  *std::max_element(previous.before.begin(), previous.before.end()), previousMean);
    std::snprintf(currentText, sizeof currentText, "%zu / %.1f",
                  *std::max_element(current.before.begin(), current.before.end()), currentMean);
    if (currentMean > 0) {
      std::printf("%-8s %18s %18s %13.1fx\n", kOrderNames[order], previousText, currentText,
                  previousMean / currentMean);
    } else {
      std::printf("%-8s %18s %18s %14s\n", kOrderNames[order], previousText, currentText,
                  "all saved");
    }
  }
  return 0;
}
