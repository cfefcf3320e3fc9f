// Files a walker rewriting at full speed gets through before it is
// stopped, over 20 runs for each walk order (name, reverse, the folder's
// own listing order): with decoyd --respond stop, and with the baseline a
// user would set up without it, a watcher that reads decoyd's alert lines
// and sends SIGSTOP to the process each names (as active-response scripts
// do). Two walkers: one process that rewrites every file, and a job that
// starts a process per file, four at a time (find | xargs -P4 sh -c, each
// rewriting its file in place), which the baseline cannot stop since it
// stops only the process an alert names. For the response, the time from
// the first touch of a decoy (seen by an inotify watch of the decoys) to
// every process of the walker's job stopped is counted too. Every folder holds a first- and a
// last-sorted decoy among 20 user files. Each run starts on a planting of its own (SIGHUP):
// the decoys' new names put them elsewhere in the folders' own listing order, so the 20
// native-order runs are 20 machines, not one; the user files a walk meets before its first
// decoy, which no response can save, are printed beside the losses. The walker runs as root here
// (the bench's own child, beside decoyd), so that it may open every file. The summary prints
// median, maximum and mean per order side by side, and the ratio of the means. Needs root
// (fanotify).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/decoyd/support/decoyd_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRuns = 20;
constexpr int kFilesPerFolder = 20;
constexpr const char* kFolders[] = {"Desktop", "Documents", "Downloads", "Pictures"};
const std::string kUserFileText(16 * 1024, 'u');

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A drive root with one profile whose four folders hold user files, and
// rules that plant a first- and a last-sorted decoy of several types there.
class BenchSandbox {
 public:
  BenchSandbox() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "decoyd-response-bench-XXXXXX").string();
    root = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    std::filesystem::create_directories(root + "/data");
    for (const char* folder : kFolders)
      std::filesystem::create_directories(Profile() + "/" + folder);
    Restore();
    const char* rule = R"({"meta": {"name": "%s", "description": "d"}, "rules": {"%s": true,
      "createInFolders": ["%%DESKTOP%%", "%%DOCUMENTS%%", "%%DOWNLOADS%%", "%%PICTURES%%"],
      "extensions": [".txt", ".pdf", ".docx", ".xlsx"]}})";
    char first[512];
    char last[512];
    std::snprintf(first, sizeof first, rule, "first", "firstList");
    std::snprintf(last, sizeof last, rule, "last", "lastList");
    std::ofstream(root + "/rules.json")
        << R"({"meta": {"name": "b", "description": "b", "author": "b", "date": "b",
  "keyid": "k9"}, "rules": [)"
        << first << ", " << last << "]}";
  }
  ~BenchSandbox() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  std::string Profile() const { return root + "/c/Users/alice"; }
  std::vector<std::string> Arguments() const {
    return {"run",
            "--source",
            "fanotify",
            "--rules",
            root + "/rules.json",
            "--drive-root",
            root + "/c",
            "--data-dir",
            root + "/data",
            "--profile-root",
            root + "/c/Users"};
  }
  // Every user file back to its first bytes.
  void Restore() const {
    for (const char* folder : kFolders) {
      for (int i = 0; i < kFilesPerFolder; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/file-%02d.txt", i);
        std::ofstream(Profile() + "/" + folder + name) << kUserFileText;
      }
    }
  }
  // Watches every decoy for opens and reads; the inotify descriptor.
  int WatchDecoys() const {
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    for (const char* folder : kFolders) {
      for (const auto& entry : std::filesystem::directory_iterator(Profile() + "/" + folder)) {
        if (entry.path().filename().string().starts_with("file-")) continue;
        inotify_add_watch(watch, entry.path().c_str(), IN_OPEN | IN_ACCESS);
      }
    }
    return watch;
  }
  // The user files a walk in `order` meets before its first decoy: what no
  // response can save. The single walker sorts each folder ignoring case,
  // the per-file one sorts whole paths bytewise; both walk folders first
  // to last as they meet them, as find does.
  size_t UserFilesAheadOfFirstDecoy(const std::string& order, bool perFile) const {
    size_t ahead = 0;
    bool found = false;
    WalkFolder(Profile(), order, perFile, ahead, found);
    return ahead;
  }
  size_t Rewritten() const {
    size_t rewritten = 0;
    for (const char* folder : kFolders) {
      for (const auto& entry : std::filesystem::directory_iterator(Profile() + "/" + folder)) {
        if (!entry.path().filename().string().starts_with("file-")) continue;
        rewritten += ReadText(entry.path().string()) != kUserFileText;
      }
    }
    return rewritten;
  }

 private:
  static void WalkFolder(const std::string& folder, const std::string& order, bool perFile,
                         size_t& ahead, bool& found) {
    std::vector<std::string> names;
    if (DIR* listing = opendir(folder.c_str())) {
      while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
      }
      closedir(listing);
    }
    if (order != "native") {
      std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
        const int compared = perFile ? a.compare(b) : strcasecmp(a.c_str(), b.c_str());
        return order == "reverse" ? compared > 0 : compared < 0;
      });
    }
    for (const std::string& name : names) {
      if (found) return;
      const std::string path = folder + "/" + name;
      if (std::filesystem::is_directory(std::filesystem::symlink_status(path))) {
        WalkFolder(path, order, perFile, ahead, found);
      } else if (name.starts_with("file-")) {
        ++ahead;
      } else {
        found = true;
      }
    }
  }

  std::string root;
};

// The per-file-process walker: $0 is the profile, $1 the order.
constexpr const char* kPerFileScript =
    "case $1 in name) s='sort -z';; reverse) s='sort -rz';; *) s=cat;; esac; "
    "find \"$0\" -type f -print0 | LC_ALL=C $s | xargs -0 -P4 -n1 sh -c "
    "'x=$(cat \"$1\"); printf \"%s\" \"$x\" | tr u U > \"$1\"' _";

// The walker, in a process group of its own (a job, as a shell starts it).
pid_t StartWalker(const std::string& order, const std::string& root, bool perFile) {
  const pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    const int nothing = open("/dev/null", O_WRONLY);
    dup2(nothing, STDOUT_FILENO);
    dup2(nothing, STDERR_FILENO);
    if (perFile) {
      execl("/bin/sh", "sh", "-c", kPerFileScript, root.c_str(), order.c_str(), nullptr);
    } else {
      execl(DECOYD_WALKER, DECOYD_WALKER, order.c_str(), root.c_str(), nullptr);
    }
    _exit(127);
  }
  setpgid(child, child);
  return child;
}

// Whether every process of the group `group` is stopped (none left counts
// as not stopped).
bool GroupStopped(pid_t group) {
  bool any = false;
  DIR* listing = opendir("/proc");
  if (listing == nullptr) return false;
  bool stopped = true;
  while (const dirent* entry = readdir(listing)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string stat = ReadText(std::string("/proc/") + entry->d_name + "/stat");
    const size_t end = stat.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream fields(stat.substr(end + 2));
    char state = 0;
    pid_t parent = 0, processGroup = 0;
    fields >> state >> parent >> processGroup;
    if (processGroup != group || state == 'Z') continue;
    any = true;
    if (state != 'T') stopped = false;
  }
  closedir(listing);
  return any && stopped;
}

struct Figures {
  double median = 0;
  double max = 0;
  double mean = 0;
  double medianAhead = 0;  // user files the walk met before its first decoy
  double maxAhead = 0;
  double medianStopMicros = 0;  // first decoy touch to the whole job stopped
  double maxStopMicros = 0;
};

// Figures by walker ("single" or "per-file"), order and whether decoyd responded.
std::map<std::string, std::map<std::string, std::map<bool, Figures>>>& Results() {
  static std::map<std::string, std::map<std::string, std::map<bool, Figures>>> results;
  return results;
}

// One benchmark: 20 walks in `order`, each stopped by decoyd's response
// (`respond`) or by the alert watcher.
void BM_FilesRewrittenBeforeStop(benchmark::State& state, const char* order, bool respond,
                                 bool perFile) {
  const int probe = fanotify_init(FAN_CLASS_CONTENT, O_RDONLY);
  if (probe < 0) {
    state.SkipWithError("fanotify is not available (needs root)");
    return;
  }
  close(probe);
  BenchSandbox sandbox;
  std::vector<std::string> arguments = sandbox.Arguments();
  if (respond) arguments.insert(arguments.end(), {"--respond", "stop"});
  DecoydTest::Daemon decoyd(arguments);
  if (!decoyd.Ready()) {
    state.SkipWithError(("decoyd did not start: " + decoyd.StandardError()).c_str());
    return;
  }
  std::vector<double> rewritten;
  std::vector<double> ahead;
  std::vector<double> stopMicros;
  for (auto _ : state) {
    // Each run on a planting of its own: decoys get new names, so the
    // folders' own listing order puts them elsewhere, as on another machine.
    kill(decoyd.Pid(), SIGHUP);
    if (!decoyd.AwaitMessage("decoyd: reloaded", 20s)) {
      state.SkipWithError(("decoyd did not plant again: " + decoyd.StandardError()).c_str());
      return;
    }
    sandbox.Restore();
    ahead.push_back(static_cast<double>(sandbox.UserFilesAheadOfFirstDecoy(order, perFile)));
    decoyd.AlertsWithin(50ms);  // what earlier runs left
    const int watch = sandbox.WatchDecoys();
    const Clock::time_point start = Clock::now();
    const pid_t walker = StartWalker(order, sandbox.Profile(), perFile);
    std::optional<Clock::time_point> firstTouch;
    bool stopped = false;
    int status = 0;
    while (!stopped && waitpid(walker, &status, WNOHANG) == 0 &&
           Clock::now() - start < (respond ? 20s : 3s)) {
      char events[4096];
      if (!firstTouch && read(watch, events, sizeof events) > 0) firstTouch = Clock::now();
      if (!respond) {
        // The watcher stops what each alert names.
        for (const auto& alert : decoyd.AlertsWithin(0ms)) {
          const int64_t pid = DecoydTest::Number(alert, "process.pid");
          if (pid > 0) kill(static_cast<pid_t>(pid), SIGSTOP);
        }
      }
      stopped = GroupStopped(walker);
    }
    const Clock::time_point end = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (respond && stopped && firstTouch) {
      stopMicros.push_back(std::chrono::duration<double, std::micro>(end - *firstTouch).count());
    }
    close(watch);
    killpg(walker, SIGKILL);
    waitpid(walker, nullptr, 0);
    rewritten.push_back(static_cast<double>(sandbox.Rewritten()));
  }
  std::sort(rewritten.begin(), rewritten.end());
  std::sort(ahead.begin(), ahead.end());
  std::sort(stopMicros.begin(), stopMicros.end());
  Figures figures;
  figures.median = rewritten[rewritten.size() / 2];
  figures.max = rewritten.back();
  figures.medianAhead = ahead[ahead.size() / 2];
  figures.maxAhead = ahead.back();
  for (double count : rewritten) figures.mean += count / static_cast<double>(rewritten.size());
  if (!stopMicros.empty()) {
    figures.medianStopMicros = stopMicros[stopMicros.size() / 2];
    figures.maxStopMicros = stopMicros.back();
  }
  Results()[perFile ? "per-file" : "single"][order][respond] = figures;
  state.counters["median_files"] = figures.median;
  state.counters["max_files"] = figures.max;
  state.counters["mean_files"] = figures.mean;
  if (respond) state.counters["median_us_to_job_stopped"] = figures.medianStopMicros;
}

#define RESPONSE_BENCH(order, walker, perFile)                                                    \
  BENCHMARK_CAPTURE(BM_FilesRewrittenBeforeStop, walker##_##order##_alert_watcher, #order, false, \
                    perFile)                                                                      \
      ->Iterations(kRuns)                                                                         \
      ->UseManualTime()                                                                           \
      ->Unit(benchmark::kMicrosecond);                                                            \
  BENCHMARK_CAPTURE(BM_FilesRewrittenBeforeStop, walker##_##order##_respond_stop, #order, true,   \
                    perFile)                                                                      \
      ->Iterations(kRuns)                                                                         \
      ->UseManualTime()                                                                           \
      ->Unit(benchmark::kMicrosecond)

RESPONSE_BENCH(name, single, false);
RESPONSE_BENCH(reverse, single, false);
RESPONSE_BENCH(native, single, false);
RESPONSE_BENCH(name, per_file, true);
RESPONSE_BENCH(reverse, per_file, true);
RESPONSE_BENCH(native, per_file, true);

void PrintSummary() {
  std::printf(
      "\nuser files rewritten before the walker was stopped (%d runs each, %zu user files)\n",
      kRuns, std::size(kFolders) * kFilesPerFolder);
  std::printf("%-8s %-8s | %28s | %28s | %-26s | %-24s | %s\n", "walker", "order",
              "alert watcher: median max mean", "--respond stop: median max mean",
              "watcher / respond (means)", "ahead of 1st decoy: med max",
              "first touch to job stopped: median max (us)");
  for (const auto& [walker, byOrder] : Results()) {
    for (const auto& [order, byMode] : byOrder) {
      const auto watcher = byMode.find(false);
      const auto respond = byMode.find(true);
      if (watcher == byMode.end() || respond == byMode.end()) continue;
      const Figures& w = watcher->second;
      const Figures& r = respond->second;
      char ratio[48];
      if (r.mean > 0) {
        std::snprintf(ratio, sizeof ratio, "%.1fx", w.mean / r.mean);
      } else {
        std::snprintf(ratio, sizeof ratio, "%s",
                      w.mean > 0 ? "inf (0 with respond)" : "1 (0 and 0)");
      }
      std::printf(
          "%-8s %-8s | %10.0f %8.0f %8.2f | %10.0f %8.0f %8.2f | %-26s | %10.0f %13.0f | %.0f "
          "%.0f\n",
          walker.c_str(), order.c_str(), w.median, w.max, w.mean, r.median, r.max, r.mean, ratio,
          r.medianAhead, r.maxAhead, r.medianStopMicros, r.maxStopMicros);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  PrintSummary();
  return 0;
}
