#include "hosts/decoyd/cli/commands.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <set>
#include <vector>

#include "hosts/decoyd/base/descriptor.h"
#include "hosts/decoyd/base/diagnostics.h"
#include "hosts/decoyd/base/host_fault.h"
#include "hosts/decoyd/base/printable_text.h"
#include "hosts/decoyd/cli/decoy_sightings.h"
#include "hosts/decoyd/cli/host_setup.h"
#include "hosts/decoyd/cli/instance_lock.h"
#include "hosts/decoyd/cli/metrics_file.h"
#include "hosts/decoyd/cli/service_notify.h"
#include "hosts/decoyd/cli/unwatched_decoys.h"
#include "hosts/decoyd/hosting/registry_view.h"
#include "qmt/platform.h"

namespace Decoyd {
namespace {

int Fail(const std::string& error, int status) {
  Diagnose(Priority::kError, error);
  return status;
}

bool CheckOrInstallRules(const Options& options, std::string& error) {
  std::vector<std::string> missing;
  if (!PrepareRulesFile(options.rulesFile, missing, error)) return false;
  for (const std::string& folder : missing) {
    Diagnose(Priority::kNotice, "warning: the rules name the folder " + folder +
                                    ", which does not exist: decoys there cannot be written");
  }
  return true;
}

std::vector<std::string> CanonicalExecutables(const std::vector<std::string>& paths) {
  std::vector<std::string> canonical;
  for (const std::string& path : paths) {
    std::error_code code;
    const std::filesystem::path resolved = std::filesystem::canonical(path, code);
    canonical.push_back(code ? path : resolved.string());
  }
  return canonical;
}

// Notes which registered decoys are on disk now, so that status can tell
// a deleted decoy from one never written, and which decoyd removed
// (`unwatched`, native paths) since no source could watch their folder.
void NoteWrittenDecoys(const std::vector<std::string>& unwatched = {}) {
  std::vector<RegisteredFolder> folders;
  std::string error;
  if (!ReadRegistry(folders, error) || !RecordSightings(folders, error, unwatched)) {
    Diagnose(Priority::kNotice, error);
  }
}

void PrintStatusText(const std::vector<RegisteredFolder>& folders, bool readContent) {
  const std::set<std::string> seen = ReadSightings();
  const std::set<std::string> unwatched = ReadUnwatched();
  size_t decoys = 0;
  size_t beside = 0;
  size_t counts[5] = {0, 0, 0, 0, 0};
  std::printf("registry: %s\n", Printable(RegistryNativePath()).c_str());
  for (const RegisteredFolder& folder : folders) {
    std::printf("folder %s (%s)\n", Printable(folder.nativePath).c_str(),
                Printable(folder.windowsPath).c_str());
    for (const RegisteredDecoy& decoy : folder.decoys) {
      const DecoyState state = StateOf(decoy, seen, readContent, unwatched);
      ++decoys;
      ++counts[static_cast<size_t>(state)];
      std::printf(
          "  %s %s\n", StateWord(state),
          Printable(decoy.nativePath.empty() ? decoy.windowsPath : decoy.nativePath).c_str());
      for (const std::string& file : FilesBeside(decoy)) {
        ++beside;
        std::printf("    BESIDE IT, not decoyd's, kept: %s\n", Printable(file).c_str());
      }
    }
  }
  std::printf(
      "%zu folders, %zu decoys, %zu missing, %zu not written, %zu replaced, "
      "%zu files beside decoys, %zu unwatched and removed\n",
      folders.size(), decoys, counts[static_cast<size_t>(DecoyState::kMissing)],
      counts[static_cast<size_t>(DecoyState::kNotWritten)],
      counts[static_cast<size_t>(DecoyState::kReplaced)], beside,
      counts[static_cast<size_t>(DecoyState::kUnwatched)]);
}

// A string value escaped as the alert lines escape theirs.
template <typename Writer>
void Text(Writer& writer, std::string_view text) {
  const std::string literal = JsonLiteral(text);
  writer.RawValue(literal.data(), literal.size(), rapidjson::kStringType);
}

void PrintStatusJson(const std::vector<RegisteredFolder>& folders, bool readContent) {
  const std::set<std::string> seen = ReadSightings();
  const std::set<std::string> unwatched = ReadUnwatched();
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("registry");
  Text(writer, RegistryNativePath());
  writer.Key("folders");
  writer.StartArray();
  for (const RegisteredFolder& folder : folders) {
    writer.StartObject();
    writer.Key("path");
    Text(writer, folder.nativePath);
    writer.Key("windows_path");
    Text(writer, folder.windowsPath);
    writer.Key("key");
    Text(writer, folder.key);
    writer.Key("decoys");
    writer.StartArray();
    for (const RegisteredDecoy& decoy : folder.decoys) {
      writer.StartObject();
      writer.Key("path");
      Text(writer, decoy.nativePath);
      writer.Key("windows_path");
      Text(writer, decoy.windowsPath);
      const DecoyState state = StateOf(decoy, seen, readContent, unwatched);
      writer.Key("present");
      writer.Bool(state == DecoyState::kPresent);
      writer.Key("state");
      writer.String(StateKey(state));
      writer.Key("files_beside");
      writer.StartArray();
      for (const std::string& file : FilesBeside(decoy)) Text(writer, file);
      writer.EndArray();
      writer.EndObject();
    }
    writer.EndArray();
    writer.EndObject();
  }
  writer.EndArray();
  writer.EndObject();
  std::printf("%s\n", buffer.GetString());
}

// Blocks `signals`, so that they wait to be read instead of acting, and
// answers a descriptor that becomes readable when one of them arrives.
int SignalDescriptor(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : signals) sigaddset(&set, signal);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

// The next signal the descriptor holds, 0 when none is pending.
int TakeSignal(int descriptor) {
  signalfd_siginfo info{};
  if (read(descriptor, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) return 0;
  return static_cast<int>(info.ssi_signo);
}

// Takes the data folder's instance lock (making the folder first), so that
// no other decoyd plants, removes or cleans there while this one runs.
bool LockDataFolder(InstanceLock& lock, std::string& error) {
  return PrepareDataFolder(error) && lock.Acquire(Korvane::Platform::DataFolder(), error);
}

// How often --metrics-file is written.
constexpr std::chrono::seconds kMetricsInterval{10};

// A timer that becomes readable every kMetricsInterval.
Descriptor MetricsTimer() {
  Descriptor timer(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  const timespec interval{kMetricsInterval.count(), 0};
  const itimerspec every{interval, interval};
  if (timer.Valid()) timerfd_settime(timer.Get(), 0, &every, nullptr);
  return timer;
}

// True when the metrics timer has expired since the last call.
bool TakeTick(int timer) {
  uint64_t expirations = 0;
  return read(timer, &expirations, sizeof expirations) == static_cast<ssize_t>(sizeof expirations);
}

void WriteMetrics(const MetricsFile& metrics, const Daemon& daemon, const AlertOutput& output) {
  std::string why;
  // Said each time: a collector that reads a stale file should be explained.
  if (!metrics.Write(daemon, output, why)) {
    Diagnose(Priority::kNotice, "cannot write the metrics file: " + why);
  }
}

// How long alert lines still queued at exit may take to be written, so that
// a stalled reader cannot hold up the end.
constexpr std::chrono::milliseconds kOutputGrace{300};

void PrintWatching(const char* state, Daemon& daemon, const Options& options) {
  char line[160];
  std::snprintf(line, sizeof line, "watching %zu folders holding %zu decoys with %s%s",
                daemon.FoldersWatched(), daemon.DecoysWatched(), daemon.SourceName(),
                options.block ? " (opens of decoys are denied)" : "");
  Diagnose(Priority::kInfo, std::string(state) + ": " + line);
  NotifyReady(line);
}

// Says at start what the rules that need the process will do: with inotify,
// which does not name it, nothing.
void AnnounceProcessRules(const Options& options, const EventSource& source) {
  const bool exclusions = !options.ignoredExecutables.empty() || !options.ignoredUids.empty() ||
                          !options.ignoredUnits.empty();
  if (!source.KnowsProcess()) {
    if (exclusions) {
      Diagnose(Priority::kNotice, std::string("--ignore-exe, --ignore-uid and --ignore-unit have "
                                              "no effect with ") +
                                      source.Name() + ", which does not name the process");
    }
    if (options.respond != ResponseAction::kNone) {
      Diagnose(Priority::kNotice, "--respond " + std::string(ResponseActionName(options.respond)) +
                                      " is impossible with " + source.Name() +
                                      ", which does not name the process; the alerts say so");
    }
    return;
  }
  if (options.respond != ResponseAction::kNone) {
    Diagnose(Priority::kInfo, "response: " + std::string(ResponseActionName(options.respond)) +
                                  " the job of a process that changes a decoy" +
                                  (options.respondOnRead ? " or reads it" : ""));
  }
}

// Says once per folder, while it stays unwatchable, that it is not
// watched and why: a heal or reload that finds it so again says nothing
// more. A folder watched again is said so and forgotten, so that it is
// named again should it fail once more. True when a folder was named.
bool SaySkippedFolders(const Daemon& daemon) {
  static std::set<std::string> unwatched;
  std::set<std::string> now;
  bool named = false;
  for (const SkippedFolder& folder : daemon.SkippedFolders()) {
    now.insert(folder.path);
    if (unwatched.count(folder.path) != 0) continue;
    named = true;
    Diagnose(Priority::kNotice, "warning: cannot watch " + folder.path + " with " +
                                    daemon.SourceName() + " (" + folder.reason +
                                    "); the decoys in " + folder.path +
                                    " are removed, the other folders are watched");
  }
  for (const WatchedFolder& folder : daemon.Table().Folders()) {
    if (unwatched.count(folder.nativePath) != 0 && now.count(folder.nativePath) == 0) {
      Diagnose(Priority::kInfo, "watching " + folder.nativePath + " again");
    }
  }
  unwatched = std::move(now);
  return named;
}

// Removes the decoys of the folders the latest watch skipped, saying what
// it did when a folder was newly skipped (`said`) or something was kept or
// could not be removed; answers the native paths of the decoys of those
// folders, which no longer stand in any folder.
std::vector<std::string> RemoveSkippedDecoys(const Daemon& daemon, bool said) {
  std::vector<std::string> skipped;
  for (const SkippedFolder& folder : daemon.SkippedFolders()) skipped.push_back(folder.path);
  std::vector<std::string> unwatched;
  if (skipped.empty()) return unwatched;
  const UnwatchedRemoval removal = RemoveUnwatchedDecoys(daemon.Table(), skipped);
  for (const WatchedFolder& folder : daemon.Table().Folders()) {
    if (std::find(skipped.begin(), skipped.end(), folder.nativePath) == skipped.end()) continue;
    for (size_t decoy : folder.decoys)
      unwatched.push_back(daemon.Table().Decoys()[decoy].nativePath);
  }
  if (!said && removal.kept + removal.failed == 0) return unwatched;
  std::string line = "removed " + std::to_string(removal.removed) + " decoys of " +
                     std::to_string(skipped.size()) + " unwatched folders";
  if (removal.kept != 0) {
    line +=
        "; kept " + std::to_string(removal.kept) + " files at their names that are not the decoys";
  }
  if (removal.failed != 0) line += "; " + std::to_string(removal.failed) + " could not be removed";
  Diagnose(removal.kept + removal.failed != 0 ? Priority::kNotice : Priority::kInfo, line);
  return unwatched;
}

// Watches what the registry lists: with the daemon's own source the first
// time (`fresh` null), else with `fresh`, switching to it only once it
// watches. A folder that cannot be watched is skipped by the source, named
// here once, and its decoys removed; then the sightings are noted. False
// with `error` set only when the registry cannot be read or no folder can
// be watched.
bool WatchRegistered(Daemon& daemon, std::unique_ptr<EventSource> fresh, std::string& error) {
  auto decoys = std::make_unique<DecoyTable>();
  if (!DecoyTable::FromRegistry(*decoys, error)) return false;
  const bool watched = fresh ? daemon.SwitchSource(std::move(fresh), std::move(decoys), error)
                             : daemon.Watch(std::move(decoys), error);
  if (!watched) return false;
  NoteWrittenDecoys(RemoveSkippedDecoys(daemon, SaySkippedFolders(daemon)));
  return true;
}

enum class Replanting { kDone, kRefused, kUnwatched };

// Applies the rules again (on SIGHUP) or heals. The rules file is checked
// (and --rules installed again) and a new event source opened before
// anything changes, so that a bad file leaves the decoys in place watched
// (kRefused). No decoy goes unwatched meanwhile: the current source keeps
// watching while the module removes and plants, and the new one watches
// every folder the planting may write to (those watched now and those the
// rules name) for new files from before the module starts; a source that
// cannot tell this process's own touches (inotify) is told where the
// module's work begins and ends (see EventSource::MarkPlanting). The new
// decoys are watched with the new source before the old one goes.
// kUnwatched when nothing could be watched afterwards.
//
// Healing (`installRules` false) plants with the rules file in place.
Replanting Replant(const Options& options, ModuleHost& host, Daemon& daemon, bool installRules,
                   std::string& error) {
  std::string rulesPath;
  const bool rules = installRules
                         ? CheckOrInstallRules(options, error)
                         : RulesFilePath(rulesPath, error) && CheckRulesFile(rulesPath, error);
  if (!rules) return Replanting::kRefused;
  std::unique_ptr<EventSource> source = ChooseEventSource(options, error);
  if (!source) return Replanting::kRefused;
  std::vector<std::string> folders = InstalledPlantingFolders();
  for (const WatchedFolder& folder : daemon.Table().Folders()) {
    if (std::find(folders.begin(), folders.end(), folder.nativePath) == folders.end()) {
      folders.push_back(folder.nativePath);
    }
  }
  source->WatchNewFiles(folders);
  daemon.HoldScreening();
  daemon.MarkPlanting(true);
  host.Configure(options.plantingMode);
  daemon.MarkPlanting(false);
  source->MarkPlanting(false);
  HoldForTest(HostHold::kReplanted);
  if (WatchRegistered(daemon, std::move(source), error)) return Replanting::kDone;
  NoteWrittenDecoys();
  return Replanting::kUnwatched;
}

}  // namespace

int StopSignalDescriptor() {
  return SignalDescriptor({SIGINT, SIGTERM});
}

std::unique_ptr<Daemon> PlantAndWatch(const Options& options, ModuleHost& host, AlertOutput& output,
                                      std::string& error, int& exitStatus) {
  exitStatus = kExitBadInput;
  // Everything that can be checked is checked before the module touches the disk.
  if (!PrepareDataFolder(error) || !host.Load(ModuleLibraryPath(options), error) ||
      !CheckOrInstallRules(options, error)) {
    return nullptr;
  }
  std::unique_ptr<EventSource> source = ChooseEventSource(options, error);
  if (!source) return nullptr;
  if (!options.alertFile.empty() && !output.AppendTo(options.alertFile, error)) return nullptr;
  if (options.journal) output.SendToJournal();
  AnnounceProcessRules(options, *source);

  exitStatus = kExitFailure;
  SeedDecoyNames(options);
  if (!host.Start(error)) return nullptr;
  host.Configure(options.plantingMode);
  Daemon::Settings settings;
  settings.window = std::chrono::milliseconds(options.windowMilliseconds);
  settings.block = options.block;
  settings.exclusions = Exclusions(CanonicalExecutables(options.ignoredExecutables),
                                   options.ignoredUids, options.ignoredUnits);
  settings.respond = options.respond;
  settings.respondOnRead = options.respondOnRead;
  settings.heal = options.heal;
  settings.alertCap = options.alertCap;
  auto daemon = std::make_unique<Daemon>(host, std::move(source), output, std::move(settings));
  if (!WatchRegistered(*daemon, nullptr, error)) {
    daemon->StopWatching();
    host.Shutdown();
    return nullptr;
  }
  output.Start();
  return daemon;
}

void EndModule(const Options& options, ModuleHost& host) {
  if (options.keep) {
    host.Abandon();
    Diagnose(Priority::kInfo, "decoys and registry kept in place (" + RegistryNativePath() + ")");
  } else {
    host.Shutdown();
    NoteWrittenDecoys();
  }
}

int RunDaemon(const Options& options) {
  ApplyPlatformSettings(options);
  ModuleHost::InstallLogging(options.logLevel);
  // SIGHUP asks for the rules to be applied again and the alert file to be
  // opened again; SIGUSR1 only for the latter (after log rotation).
  const Descriptor signalsOwned(SignalDescriptor({SIGINT, SIGTERM, SIGHUP, SIGUSR1}));
  const int signals = signalsOwned.Get();
  std::string error;
  InstanceLock lock;
  if (!LockDataFolder(lock, error)) {
    return Fail(error, kExitBadInput);
  }
  ModuleHost host;
  AlertOutput output;
  int status = 0;
  std::unique_ptr<Daemon> daemon = PlantAndWatch(options, host, output, error, status);
  if (!daemon) {
    return Fail(error, status);
  }
  if (UsesExampleKeyId()) {
    Diagnose(Priority::kNotice,
             std::string("warning: the rules' key identifier \"") + ExampleKeyId() +
                 "\" is the example rules' own, which every installation that keeps them "
                 "shares: a program that knows it tells decoys by their names; give meta.keyid "
                 "a random value of this installation's own");
  }
  std::optional<MetricsFile> metrics;
  Descriptor tick;
  if (!options.metricsFile.empty()) {
    metrics.emplace(options.metricsFile);
    daemon->SetAlertListener([&metrics](const Alert& alert) { metrics->Count(alert); });
    tick = MetricsTimer();
    WriteMetrics(*metrics, *daemon, output);
  }
  // Ready once the metrics file is there, for a collector started after.
  PrintWatching("ready", *daemon, options);
  std::vector<int> wakeUps{signals};
  if (tick.Valid()) wakeUps.push_back(tick.Get());
  for (;;) {
    daemon->Run(wakeUps);
    const bool ticked = metrics && TakeTick(tick.Get());
    if (ticked) WriteMetrics(*metrics, *daemon, output);
    const bool heal = daemon->HealDue();
    if (heal) {
      for (const std::string& folder : daemon->TakeDueHeals()) {
        Diagnose(Priority::kNotice,
                 "healing: a decoy in " + folder + " was damaged; planting again");
      }
    } else {
      const int signal = TakeSignal(signals);
      if (signal == 0 && ticked) continue;
      if (signal == SIGUSR1 || signal == SIGHUP) output.Reopen();
      if (signal == SIGUSR1) continue;
      if (signal != SIGHUP) break;
    }
    switch (Replant(options, host, *daemon, !heal, error)) {
      case Replanting::kDone:
        PrintWatching(heal ? "healed" : "reloaded", *daemon, options);
        continue;
      case Replanting::kRefused:
        Diagnose(Priority::kNotice, std::string(heal ? "healing" : "reload") + " refused: " +
                                        error + "; the decoys in place stay watched");
        continue;
      case Replanting::kUnwatched:
        // Not fatal: another heal or reload may watch them again, and
        // ending would remove every user's decoys.
        Diagnose(Priority::kNotice,
                 "warning: " + error + "; no decoy is watched until the next " + "heal or reload");
        continue;
    }
  }
  daemon->StopWatching();
  EndModule(options, host);
  output.Stop(kOutputGrace);
  if (metrics) WriteMetrics(*metrics, *daemon, output);
  return 0;
}

int ShowStatus(const Options& options) {
  ApplyPlatformSettings(options);
  ModuleHost::InstallLogging(options.logLevel);
  std::vector<RegisteredFolder> folders;
  std::string error;
  if (!ReadRegistry(folders, error)) return Fail(error, kExitFailure);
  // The decoys' bytes tell a replaced one, but reading a decoy that a
  // running decoyd watches is a touch it alerts: they are read only while
  // this process holds the instance lock.
  InstanceLock lock;
  const bool readContent = lock.Acquire(Korvane::Platform::DataFolder(), error);
  if (!readContent) {
    Diagnose(Priority::kNotice, "decoys are not read to tell replaced ones (" + error + ")");
  }
  if (options.json) {
    PrintStatusJson(folders, readContent);
  } else {
    PrintStatusText(folders, readContent);
  }
  return 0;
}

int CleanDecoys(const Options& options) {
  ApplyPlatformSettings(options);
  ModuleHost::InstallLogging(options.logLevel);
  std::vector<RegisteredFolder> folders;
  std::string error;
  InstanceLock lock;
  if (!LockDataFolder(lock, error)) return Fail(error, kExitBadInput);
  if (!ReadRegistry(folders, error)) return Fail(error, kExitFailure);
  ModuleHost host;
  if (!host.Load(ModuleLibraryPath(options), error)) return Fail(error, kExitBadInput);
  if (!host.Start(error)) return Fail(error, kExitFailure);
  // Planting mode 0: every registered decoy goes and the registry is emptied.
  host.Cleanup();
  host.Shutdown();
  NoteWrittenDecoys();
  size_t decoys = 0;
  for (const RegisteredFolder& folder : folders) decoys += folder.decoys.size();
  Diagnose(Priority::kInfo, "removed the " + std::to_string(decoys) + " decoys of " +
                                std::to_string(folders.size()) + " folders the registry listed");
  return 0;
}

}  // namespace Decoyd
