// Coverage of decoyd's default rules against what an administrator scripts
// instead: a canary file in each profile's folders, watched with
// inotifywait, and a killer that reads /proc to find who has a canary open
// and kills it. Both guards get the same machine: 10, 100 or 1000 profiles,
// each with the folders its user-dirs.dirs names (the peer's canaries go
// exactly there, plus the profile folder itself) and a few user files in
// each. The canaries are named to come first in name order, as an
// administrator who knows how walkers list folders would name them.
//
// Figures per guard: the profile folders on the machine, those guarded
// (holding a decoy or canary), the decoys or canaries planted, and for the
// demo's simulated ransomware (it reads each file whole, then writes it
// back) walking in name order the user files it finished before the touch
// that raised the first alert, and those it finished afterwards until it
// was stopped (decoyd: the trial kills it at the alert, as a response does;
// the peer: only when its killer finds the walker in /proc). Two walks: the
// whole profile root (the first profile first) and the last profile's home
// alone (the profile coverage reaches last). The ratios (peer / decoyd) are
// printed after the runs.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hosts/decoyd/alerts/alert_output.h"
#include "hosts/decoyd/cli/commands.h"
#include "hosts/decoyd/cli/host_setup.h"
#include "hosts/decoyd/demo/example_rules.h"
#include "hosts/decoyd/demo/ransomware_simulator.h"
#include "hosts/decoyd/demo/ransomware_trial.h"
#include "hosts/decoyd/hosting/module_host.h"
#include "hosts/decoyd/hosting/registry_view.h"
#include "qmt/platform.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Decoyd::WalkOrder;

// The XDG folders a desktop creates, with their user-dirs.dirs keys, and
// the user files each holds (the profile folder holds its own).
struct UserFolder {
  const char* key;
  const char* name;
  const char* stem;
  const char* extension;
};
constexpr UserFolder kFolders[] = {
    {"", "", "notes", ".txt"},
    {"DESKTOP", "Desktop", "Screenshot", ".png"},
    {"DOCUMENTS", "Documents", "Letter", ".docx"},
    {"DOWNLOAD", "Downloads", "invoice", ".pdf"},
    {"MUSIC", "Music", "track", ".mp3"},
    {"PICTURES", "Pictures", "IMG_", ".jpg"},
    {"PUBLICSHARE", "Public", "shared", ".txt"},
    {"TEMPLATES", "Templates", "template", ".odt"},
    {"VIDEOS", "Videos", "clip", ".mp4"},
};
constexpr int kFilesPerFolder = 6;
constexpr const char* kCanaryName = "0-canary.docx";

std::string ProfileName(int index) {
  char name[16];
  std::snprintf(name, sizeof name, "user%04d", index);
  return name;
}

// A machine in a folder of its own under the build tree, removed at the end.
struct Machine {
  std::string root;
  std::string drive;
  std::string profileRoot;
  explicit Machine(int profiles) {
    root = std::string(BENCH_WORK_FOLDER) + "/machine-XXXXXX";
    if (mkdtemp(root.data()) == nullptr) root.clear();
    drive = root + "/c";
    profileRoot = drive + "/home";
    const std::string content(1024, 'x');
    for (int index = 0; index < profiles; ++index) {
      const std::string home = profileRoot + "/" + ProfileName(index);
      std::string userDirs;
      for (const UserFolder& folder : kFolders) {
        const std::string path = folder.key[0] == '\0' ? home : home + "/" + folder.name;
        fs::create_directories(path);
        if (folder.key[0] != '\0') {
          userDirs += std::string("XDG_") + folder.key + "_DIR=\"$HOME/" + folder.name + "\"\n";
        }
        for (int i = 1; i <= kFilesPerFolder; ++i) {
          std::ofstream(path + "/" + folder.stem + std::to_string(i) + folder.extension,
                        std::ios::binary)
              << content;
        }
      }
      fs::create_directories(home + "/.config");
      std::ofstream(home + "/.config/user-dirs.dirs") << userDirs;
    }
  }
  ~Machine() {
    std::error_code ignored;
    if (!root.empty()) fs::remove_all(root, ignored);
  }
  std::string LastHome(int profiles) const { return profileRoot + "/" + ProfileName(profiles - 1); }
};

// What one guard did on one machine with one walk.
struct Figures {
  size_t foldersGuarded = 0;
  size_t planted = 0;
  bool alerted = false;
  bool stopped = false;  // the walk was stopped, not left to end
  size_t before = 0;     // user files finished before the touch that raised the alert
  size_t after = 0;      // user files finished after it, until the walk stopped or ended
};

// The user files a walk finished before and after `touched` (a decoy or
// canary); decoys and canaries themselves are not user files.
void CountWalk(const std::vector<Decoyd::RansomwareSimulator::Rewritten>& finished,
               const std::set<std::string>& planted, const std::string& touched, Figures& figures) {
  bool pastTouch = false;
  for (const auto& file : finished) {
    if (!touched.empty() && file.path == touched) pastTouch = true;
    if (planted.count(file.path) != 0) continue;
    ++(pastTouch ? figures.after : figures.before);
  }
}

// decoyd with the default rules, run as root as the service runs.
bool RunDecoyd(const Machine& machine, const std::string& walkRoot, Figures& figures,
               std::string& error) {
  std::ofstream(machine.drive + "/.decoyRules") << Decoyd::kExampleRules;
  Decoyd::Options options;
  options.driveRoot = machine.drive;
  options.profileRoot = machine.profileRoot;
  options.dataFolder = machine.root + "/data";
  Decoyd::ApplyPlatformSettings(options);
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
    std::vector<Decoyd::RegisteredFolder> folders;
    if (daemon && Decoyd::ReadRegistry(folders, error)) {
      std::set<std::string> decoys;
      for (const auto& folder : folders) {
        for (const auto& decoy : folder.decoys) decoys.insert(decoy.nativePath);
        if (!folder.decoys.empty() && folder.nativePath.rfind(machine.profileRoot, 0) == 0) {
          ++figures.foldersGuarded;
        }
      }
      figures.planted = decoys.size();
      Decoyd::TrialOutcome outcome;
      ran = Decoyd::RunRansomwareTrial(*daemon, stopSignals, walkRoot, WalkOrder::kName, decoys,
                                       nullptr, outcome, error);
      figures.alerted = outcome.alerted;
      figures.stopped = outcome.alerted;
      figures.before = outcome.before;
      figures.after = outcome.after;
    }
    host.Shutdown();
  }
  close(stopSignals);
  close(quiet);
  return ran;
}

// The folders an administrator's script guards in a profile: the profile
// folder and every folder its user-dirs.dirs names.
std::vector<std::string> ProfileFolders(const std::string& home) {
  std::vector<std::string> folders = {home};
  std::ifstream userDirs(home + "/.config/user-dirs.dirs");
  std::string line;
  while (std::getline(userDirs, line)) {
    const size_t open = line.find("=\"$HOME/");
    if (line.rfind("XDG_", 0) != 0 || open == std::string::npos || line.back() != '"') continue;
    folders.push_back(home + "/" + line.substr(open + 8, line.size() - open - 9));
  }
  return folders;
}

// The killer: every process with `path` open, found through /proc/PID/fd,
// is killed. True when it found one.
bool KillOpeners(const std::string& path) {
  bool found = false;
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return false;
  while (const dirent* process = readdir(processes)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(process->d_name));
    if (pid <= 0 || pid == getpid()) continue;
    const std::string fdFolder = std::string("/proc/") + process->d_name + "/fd";
    DIR* descriptors = opendir(fdFolder.c_str());
    if (descriptors == nullptr) continue;
    while (const dirent* descriptor = readdir(descriptors)) {
      char target[4096];
      const std::string link = fdFolder + "/" + descriptor->d_name;
      const ssize_t length = readlink(link.c_str(), target, sizeof target);
      if (length > 0 &&
          path.compare(0, std::string::npos, target, static_cast<size_t>(length)) == 0) {
        kill(pid, SIGKILL);
        found = true;
        break;
      }
    }
    closedir(descriptors);
  }
  closedir(processes);
  return found;
}

// inotifywait watching the canaries; its output lines name the file opened.
struct Watcher {
  pid_t pid = -1;
  int output = -1;
  bool Start(const std::string& listFile, std::string& error) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      error = "pipe failed";
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const char* argv[] = {"inotifywait",    "-m",   "-e", "open", "--format", "%w", "--fromfile",
                          listFile.c_str(), nullptr};
    const int spawned = posix_spawnp(&pid, "inotifywait", &actions, nullptr,
                                     const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    output = out[0];
    // Wait until every watch is in place ("Watches established.").
    std::string said;
    char chunk[256];
    ssize_t length = 0;
    while (spawned == 0 && said.find("established") == std::string::npos &&
           (length = read(err[0], chunk, sizeof chunk)) > 0) {
      said.append(chunk, static_cast<size_t>(length));
    }
    close(err[0]);
    if (spawned != 0 || said.find("established") == std::string::npos) {
      error = "inotifywait (inotify-tools) did not start: " + said;
      return false;
    }
    return true;
  }
  ~Watcher() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (output >= 0) close(output);
  }
};

// The peer: canaries planted, watched with inotifywait; each open reported
// sends the killer through /proc.
bool RunPeer(const Machine& machine, int profiles, const std::string& walkRoot, Figures& figures,
             std::string& error) {
  std::set<std::string> canaries;
  const std::string listFile = machine.root + "/canaries";
  {
    std::ofstream list(listFile);
    for (int index = 0; index < profiles; ++index) {
      for (const std::string& folder :
           ProfileFolders(machine.profileRoot + "/" + ProfileName(index))) {
        const std::string canary = folder + "/" + kCanaryName;
        std::ofstream(canary, std::ios::binary) << std::string(4096, 'c');
        canaries.insert(canary);
        list << canary << "\n";
      }
    }
  }
  figures.planted = canaries.size();
  figures.foldersGuarded = canaries.size();
  Watcher watcher;
  if (!watcher.Start(listFile, error)) return false;

  Decoyd::RansomwareSimulator walker;
  if (!walker.Start(walkRoot, WalkOrder::kName, error)) return false;
  std::string firstTouched;
  std::string pending;
  // Reads what inotifywait has reported (waiting at most `limit` ms); the
  // killer goes after each file reported while the walk runs.
  const auto readReports = [&](int limit, bool walking) {
    pollfd waits[] = {{watcher.output, POLLIN, 0},
                      {walker.ExitDescriptor(), POLLIN, 0},
                      {walker.ProgressDescriptor(), POLLIN, 0}};
    if (poll(waits, walking ? 3 : 1, limit) <= 0) return false;
    if (walking) walker.TakeReports();
    if (waits[0].revents == 0) return walking;
    char chunk[4096];
    const ssize_t length = read(watcher.output, chunk, sizeof chunk);
    if (length <= 0) return false;
    pending.append(chunk, static_cast<size_t>(length));
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string touched = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (firstTouched.empty()) {
        firstTouched = touched;
        figures.alerted = true;
      }
      if (walking && KillOpeners(touched)) figures.stopped = true;
    }
    return true;
  };
  for (;;) {
    pollfd ended = {walker.ExitDescriptor(), POLLIN, 0};
    // Once the walk is over (ended or killed) the killer comes too late.
    if (poll(&ended, 1, 0) > 0) break;
    readReports(-1, true);
  }
  // A walk that ended before its first report was read is still alerted.
  while (!figures.alerted && readReports(200, false)) {
  }
  CountWalk(walker.Collect(), canaries, firstTouched, figures);
  return true;
}

// (guard, walk, profiles) -> figures; guard 0 is decoyd, 1 the peer.
std::map<std::tuple<int, int, int>, Figures> gFigures;
constexpr const char* kGuardNames[] = {"decoyd", "inotifywait+/proc killer"};
constexpr const char* kWalkNames[] = {"whole profile root", "last profile's home"};

void BM_Coverage(benchmark::State& state) {
  const int guard = static_cast<int>(state.range(0));
  const int walk = static_cast<int>(state.range(1));
  const int profiles = static_cast<int>(state.range(2));
  Figures figures;
  for (auto _ : state) {
    state.PauseTiming();
    Machine machine(profiles);
    state.ResumeTiming();
    if (machine.root.empty()) {
      state.SkipWithError("cannot make a folder under " BENCH_WORK_FOLDER);
      return;
    }
    const std::string walkRoot = walk == 0 ? machine.profileRoot : machine.LastHome(profiles);
    figures = Figures();
    std::string error;
    const bool ran = guard == 0 ? RunDecoyd(machine, walkRoot, figures, error)
                                : RunPeer(machine, profiles, walkRoot, figures, error);
    if (!ran) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  gFigures[{guard, walk, profiles}] = figures;
  state.counters["folders_guarded"] = static_cast<double>(figures.foldersGuarded);
  state.counters["planted"] = static_cast<double>(figures.planted);
  state.counters["files_before_alert"] = static_cast<double>(figures.before);
  state.counters["files_after_alert"] = static_cast<double>(figures.after);
  state.counters["stopped"] = figures.stopped ? 1 : 0;
  state.SetLabel(std::string(kGuardNames[guard]) + ", " + kWalkNames[walk]);
}
BENCHMARK(BM_Coverage)
    ->ArgsProduct({{0, 1}, {0, 1}, {10, 100, 1000}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

std::string Ratio(double peer, double decoyd) {
  char text[32];
  if (decoyd > 0) {
    std::snprintf(text, sizeof text, "%.2fx", peer / decoyd);
  } else {
    std::snprintf(text, sizeof text, "%s", peer > 0 ? "inf" : "-");
  }
  return text;
}

std::string WalkText(const Figures& figures) {
  char text[64];
  if (!figures.alerted) {
    std::snprintf(text, sizeof text, "no alert (%zu read)", figures.before);
  } else {
    std::snprintf(text, sizeof text, "%zu, then %zu%s", figures.before, figures.after,
                  figures.stopped ? "" : " (never stopped)");
  }
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  Decoyd::ModuleHost::InstallLogging(5);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf(
      "\nGuarded profile folders (of %zu per profile), decoys / canaries planted, and user\n"
      "files the walk (name order) finished before the first alert, then until stopped.\n"
      "Ratios are peer / decoyd (folders, planted: below 1 the peer guards less; files\n"
      "read before the alert and in all: above 1 the peer lets more be read).\n",
      std::size(kFolders));
  for (const int profiles : {10, 100, 1000}) {
    const auto found = [profiles](int guard, int walk) -> const Figures* {
      const auto figures = gFigures.find({guard, walk, profiles});
      return figures == gFigures.end() ? nullptr : &figures->second;
    };
    const Figures* decoyd = found(0, 0);
    const Figures* peer = found(1, 0);
    if (decoyd == nullptr || peer == nullptr) continue;
    const size_t onMachine = static_cast<size_t>(profiles) * std::size(kFolders);
    std::printf(
        "%4d profiles, %5zu folders: guarded decoyd %5zu, peer %5zu (%s); planted decoyd"
        " %6zu, peer %5zu (%s)\n",
        profiles, onMachine, decoyd->foldersGuarded, peer->foldersGuarded,
        Ratio(static_cast<double>(peer->foldersGuarded),
              static_cast<double>(decoyd->foldersGuarded))
            .c_str(),
        decoyd->planted, peer->planted,
        Ratio(static_cast<double>(peer->planted), static_cast<double>(decoyd->planted)).c_str());
    for (int walk = 0; walk < 2; ++walk) {
      const Figures* walkDecoyd = found(0, walk);
      const Figures* walkPeer = found(1, walk);
      if (walkDecoyd == nullptr || walkPeer == nullptr) continue;
      const auto total = [](const Figures& figures) {
        return static_cast<double>(figures.before + figures.after);
      };
      std::printf(
          "      walk of the %-19s decoyd %-22s peer %-30s before: %s, in all: %s\n",
          kWalkNames[walk], WalkText(*walkDecoyd).c_str(), WalkText(*walkPeer).c_str(),
          Ratio(static_cast<double>(walkPeer->before), static_cast<double>(walkDecoyd->before))
              .c_str(),
          Ratio(total(*walkPeer), total(*walkDecoyd)).c_str());
    }
  }
  return 0;
}
