// Detection latency: from the touching system call returning to decoyd's
// alert line being read, over 1000 touches, with fanotify and with inotify;
// next to it, in the same run, the kernel's own notification latency (a
// watcher that only reads the events) and the baseline that does decoyd's
// work: a bare alerting reader, a process that answers the decoy's opens
// as permission events and writes a line per touch, touched in turns with
// decoyd and its lines read as decoyd's are; and the cost of an open+read+close of an ordinary file
// in a decoy folder with decoyd --block running against the same without decoyd. The summary at the
// end prints median and 99th percentile and the ratios (also for 20 touches each after 1 s of
// idleness, with fanotify; and with the lines read by a thread of their own, as the kernel-alone
// reader reads its events); the toucher's own open of a decoy against a notification-only reader
// and against a bare permission-event reader; then decoyd's alert throughput and CPU per alert with
// 1, 1,000 and 10,000 distinct processes touching a decoy (20,000 touches), and its CPU per event
// against a bare permission-event reader of the same flood by 1 and by 10,000 processes, and
// against one that asks the kernel for what decoyd asks (a pidfd per event); and the CPU a flood of
// opens of ordinary files in a decoy folder costs decoyd, against a bare reader that marks what
// decoyd marks.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qmt/platform.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kTouches = 1000;
constexpr int kIdleTouches = 20;

struct Percentiles {
  double median = 0;
  double p99 = 0;
};

// Latency measured from the touching call's return (what a process that
// touched a decoy waits for) and from its start (fanotify may deliver
// before open() has returned, which makes the first figure negative).
struct Latency {
  Percentiles fromReturn;
  Percentiles fromCall;
  Percentiles open;  // the touching open() itself, call to return
};

double Micros(Clock::duration duration) {
  return std::chrono::duration<double, std::micro>(duration).count();
}

Percentiles Summarise(std::vector<double> micros) {
  if (micros.empty()) return {};
  std::sort(micros.begin(), micros.end());
  return {micros[micros.size() / 2], micros[std::min(micros.size() - 1, micros.size() * 99 / 100)]};
}

// Results by name, for the summary printed after every benchmark ran.
std::map<std::string, Latency>& Results() {
  static std::map<std::string, Latency> results;
  return results;
}

// Collects one latency per touch and reports it.
class LatencyRecorder {
 public:
  void Add(Clock::time_point called, Clock::time_point returned, Clock::time_point seen) {
    fromReturn.push_back(Micros(seen - returned));
    fromCall.push_back(Micros(seen - called));
    opens.push_back(Micros(returned - called));
  }
  // The time Google Benchmark accounts for the last touch (from its call, so
  // that it is never negative).
  double LastSeconds() const { return fromCall.back() / 1e6; }
  void Report(benchmark::State& state, const std::string& name) const {
    const Latency latency{Summarise(fromReturn), Summarise(fromCall), Summarise(opens)};
    Results()[name] = latency;
    state.counters["median_us"] = latency.fromReturn.median;
    state.counters["p99_us"] = latency.fromReturn.p99;
    state.counters["median_from_call_us"] = latency.fromCall.median;
    state.counters["p99_from_call_us"] = latency.fromCall.p99;
    state.counters["open_median_us"] = latency.open.median;
  }

 private:
  std::vector<double> fromReturn;
  std::vector<double> fromCall;
  std::vector<double> opens;
};

// A drive root with one profile whose Documents receive decoys.
class BenchSandbox {
 public:
  BenchSandbox() {
    std::string pattern = (std::filesystem::temp_directory_path() / "decoyd-bench-XXXXXX").string();
    root = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    std::filesystem::create_directories(Documents());
    std::filesystem::create_directories(root + "/data");
    std::ofstream(Documents() + "/Report.txt") << "an ordinary file\n";
    std::ofstream(root + "/c/.decoyRules")
        << R"({"meta": {"name": "b", "description": "b", "author": "b", "date": "b",
  "keyid": "k9"}, "rules": [{"meta": {"name": "d", "description": "d"},
  "rules": {"firstList": true, "createInFolders": ["%DOCUMENTS%"], "extensions": [".txt"]}}]})";
  }
  ~BenchSandbox() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
  std::string Documents() const { return root + "/c/Users/alice/Documents"; }
  std::string UserFile() const { return Documents() + "/Report.txt"; }
  std::vector<std::string> Flags() const {
    return {"--drive-root", root + "/c",      "--data-dir",
            root + "/data", "--profile-root", root + "/c/Users"};
  }
  void Install() const {
    Korvane::Platform::SetDriveRoot('C', (root + "/c").c_str());
    Korvane::Platform::SetDataFolder((root + "/data").c_str());
    Korvane::Platform::SetProfileRoot((root + "/c/Users").c_str());
  }
  std::string Decoy() const {
    for (const auto& entry : std::filesystem::directory_iterator(Documents())) {
      if (entry.path().filename().string().find("k9") != std::string::npos) {
        return entry.path().string();
      }
    }
    return {};
  }

 private:
  std::string root;
};

struct TouchTimes {
  Clock::time_point called;
  Clock::time_point returned;
};

TouchTimes TouchOnce(const std::string& path) {
  TouchTimes times;
  times.called = Clock::now();
  const int file = open(path.c_str(), O_RDONLY);
  times.returned = Clock::now();
  if (file >= 0) close(file);
  return times;
}

// The kernel alone: a thread blocked in read() on the event descriptor, as
// decoyd is, noting when each read returns.
// With `idle`, each touch comes after 1 s without any, so that what a
// first touch costs after a quiet spell (wake-ups, cold caches) shows.
constexpr std::chrono::milliseconds kIdle{1000};

// A file that stands in for a decoy where decoyd does not run: the readers
// that are decoyd's baseline mark it as decoyd marks its decoys.
void PlantDecoy(const BenchSandbox& sandbox) {
  std::ofstream(sandbox.Documents() + "/Plans k9.txt") << "a stand-in decoy\n";
}

// Touches `target` once, timed to the moment a reader thread saw it: when
// `seen` has grown, at the time (steady clock ticks) it stored in
// `lastSeen`.
void TouchUntilSeen(const std::string& target, const std::atomic<uint64_t>& seen,
                    const std::atomic<int64_t>& lastSeen, LatencyRecorder& recorder) {
  const uint64_t before = seen.load();
  const TouchTimes touch = TouchOnce(target);
  while (seen.load() == before) std::this_thread::yield();
  recorder.Add(touch.called, touch.returned, Clock::time_point(Clock::duration(lastSeen.load())));
}

void BM_KernelNotification(benchmark::State& state, const char* source, bool idle) {
  BenchSandbox sandbox;
  if (std::string(source) == "permission") PlantDecoy(sandbox);
  std::string target = sandbox.UserFile();
  const bool permission = std::string(source) == "permission";
  const bool fanotify = permission || std::string(source) == "fanotify";
  int descriptor = -1;
  if (permission) {
    // What decoyd marks: the decoy itself, its opens as permission events.
    target = sandbox.Decoy();
    descriptor = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (target.empty() || descriptor < 0 ||
        fanotify_mark(descriptor, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, target.c_str()) != 0) {
      state.SkipWithError("fanotify is not available (needs root)");
      return;
    }
  } else if (fanotify) {
    descriptor = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (descriptor < 0 || fanotify_mark(descriptor, FAN_MARK_ADD, FAN_OPEN | FAN_EVENT_ON_CHILD,
                                        AT_FDCWD, sandbox.Documents().c_str()) != 0) {
      state.SkipWithError("fanotify is not available (needs root)");
      return;
    }
  } else {
    descriptor = inotify_init1(IN_CLOEXEC);
    inotify_add_watch(descriptor, sandbox.Documents().c_str(), IN_OPEN);
  }
  std::atomic<uint64_t> reads{0};
  std::atomic<int64_t> lastRead{0};
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    alignas(8) char buffer[4096];
    while (!stop.load()) {
      const ssize_t length = read(descriptor, buffer, sizeof buffer);
      if (length <= 0) break;
      lastRead.store(Clock::now().time_since_epoch().count());
      if (fanotify) {
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
        for (ssize_t left = length; FAN_EVENT_OK(event, left);
             event = FAN_EVENT_NEXT(event, left)) {
          if (permission) {
            const fanotify_response response{event->fd, FAN_ALLOW};
            if (write(descriptor, &response, sizeof response) < 0) break;
          }
          if (event->fd >= 0) close(event->fd);
        }
      }
      reads.fetch_add(1);
    }
  });
  LatencyRecorder recorder;
  for (auto _ : state) {
    if (idle) std::this_thread::sleep_for(kIdle);
    TouchUntilSeen(target, reads, lastRead, recorder);
    state.SetIterationTime(recorder.LastSeconds());
  }
  stop.store(true);
  TouchOnce(target);
  watcher.join();
  close(descriptor);
  recorder.Report(state, std::string("kernel ") + source + (idle ? " idle" : ""));
}

bool FanotifyPermitted() {
  const int probe = fanotify_init(FAN_CLASS_NOTIF, O_RDONLY);
  if (probe < 0) return false;
  close(probe);
  return true;
}

// decoyd run as a child process against a sandbox, its alert lines on a pipe.
class DecoydChild {
 public:
  ~DecoydChild() {
    if (child > 0) {
      kill(child, SIGTERM);
      waitpid(child, nullptr, 0);
    }
    if (output >= 0) close(output);
    if (errors >= 0) close(errors);
  }
  // Starts decoyd watching with `source`, every touch an alert (no window,
  // no cap); false, with the benchmark skipped and why, when it cannot.
  bool StartAlertingEveryTouch(benchmark::State& state, const BenchSandbox& sandbox,
                               const std::string& source) {
    if (source == "fanotify" && !FanotifyPermitted()) {
      state.SkipWithError("fanotify is not available (needs root)");
      return false;
    }
    std::string error;
    if (!Start(sandbox, {"--source", source, "--window", "0", "--alert-cap", "0"}, error)) {
      state.SkipWithError(error.c_str());
      return false;
    }
    return true;
  }
  // Starts `decoyd run` with `flags` and the sandbox's flags and waits until
  // it is ready; false with `error` set when it did not get there.
  bool Start(const BenchSandbox& sandbox, std::vector<std::string> flags, std::string& error) {
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
      error = "pipe failed";
      return false;
    }
    std::vector<std::string> arguments = {DECOYD_BINARY, "run"};
    for (const std::string& flag : flags) arguments.push_back(flag);
    for (const std::string& flag : sandbox.Flags()) arguments.push_back(flag);
    child = fork();
    if (child == 0) {
      dup2(outPipe[1], STDOUT_FILENO);
      dup2(errPipe[1], STDERR_FILENO);
      std::vector<char*> argv;
      for (std::string& argument : arguments) argv.push_back(argument.data());
      argv.push_back(nullptr);
      execv(DECOYD_BINARY, argv.data());
      _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    output = outPipe[0];
    errors = errPipe[0];
    std::string errorText;
    char buffer[8192];
    while (errorText.find("decoyd: ready") == std::string::npos) {
      const ssize_t length = read(errors, buffer, sizeof buffer);
      if (length <= 0) break;
      errorText.append(buffer, static_cast<size_t>(length));
    }
    if (errorText.find("decoyd: ready") == std::string::npos || sandbox.Decoy().empty()) {
      error = "decoyd did not start: " + errorText;
      return false;
    }
    return true;
  }
  int Output() const { return output; }
  pid_t Pid() const { return child; }

 private:
  pid_t child = -1;
  int output = -1;
  int errors = -1;
};

// Who reads the alert lines in a latency benchmark: the toucher itself,
// once its open returned, or a thread of their own, as the kernel-alone
// reader reads its events (a line is timed when it arrives, not when the
// toucher, back from its open, gets to read it).
enum class LineReader { kToucher, kThread };

const char* LineReaderSuffix(LineReader reader) {
  return reader == LineReader::kThread ? ", line reader" : "";
}

// An alerting program under test: a touch of `target` is timed to the
// moment its line on `output` (a pipe) is read.
class LineWatch {
 public:
  LineWatch(LineReader lineReader, std::string touched, int lineOutput)
      : reader(lineReader), target(std::move(touched)), output(lineOutput) {
    if (reader == LineReader::kThread) thread = std::thread([this] { ReadLines(); });
  }
  ~LineWatch() {
    stop.store(true);
    if (thread.joinable()) thread.join();
  }
  LineWatch(const LineWatch&) = delete;
  LineWatch& operator=(const LineWatch&) = delete;

  void TouchAndTime(LatencyRecorder& recorder) {
    if (reader == LineReader::kThread) {
      TouchUntilSeen(target, lines, lastLine, recorder);
      return;
    }
    const TouchTimes touch = TouchOnce(target);
    char buffer[8192];
    while (pending.find('\n') == std::string::npos) {
      const ssize_t length = read(output, buffer, sizeof buffer);
      if (length <= 0) break;
      pending.append(buffer, static_cast<size_t>(length));
    }
    recorder.Add(touch.called, touch.returned, Clock::now());
    pending.erase(0, pending.find('\n') + 1);
  }

 private:
  void ReadLines() {
    char buffer[8192];
    while (!stop.load()) {
      pollfd polled{output, POLLIN, 0};
      if (poll(&polled, 1, 100) <= 0) continue;
      const ssize_t length = read(output, buffer, sizeof buffer);
      if (length <= 0) break;
      const int64_t now = Clock::now().time_since_epoch().count();
      const auto ended = static_cast<uint64_t>(std::count(buffer, buffer + length, '\n'));
      if (ended == 0) continue;
      lastLine.store(now);
      lines.fetch_add(ended);
    }
  }

  const LineReader reader;
  const std::string target;
  const int output;
  std::string pending;  // read by the toucher, not yet a whole line
  std::atomic<uint64_t> lines{0};
  std::atomic<int64_t> lastLine{0};  // steady clock ticks
  std::atomic<bool> stop{false};
  std::thread thread;
};

// decoyd itself, as a separate process: the alert line is read from its
// standard output by the toucher.
void BM_DecoydEndToEnd(benchmark::State& state, const char* source, bool idle) {
  BenchSandbox sandbox;
  DecoydChild decoyd;
  if (!decoyd.StartAlertingEveryTouch(state, sandbox, source)) return;
  LineWatch watch(LineReader::kToucher, sandbox.Decoy(), decoyd.Output());
  LatencyRecorder recorder;
  for (auto _ : state) {
    if (idle) std::this_thread::sleep_for(kIdle);
    watch.TouchAndTime(recorder);
    state.SetIterationTime(recorder.LastSeconds());
  }
  recorder.Report(state, std::string("decoyd ") + source + (idle ? " idle" : ""));
}

// What an administrator would write instead of decoyd for an alert line per
// touch: a process that marks the decoy's opens as permission events, as
// decoyd does, and for each event answers it at once, then writes one line
// naming the file (its descriptor's link) and the process (the event's pid)
// to its standard output, a pipe. Its lines are read as decoyd's are.
class BareAlertingReader {
 public:
  ~BareAlertingReader() {
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
    if (output >= 0) close(output);
  }
  // False when fanotify cannot be used or the reader did not start.
  bool Start(const std::string& decoy) {
    int lines[2];
    if (pipe2(lines, O_CLOEXEC) != 0) return false;
    child = fork();
    if (child == 0) {
      close(lines[0]);
      Serve(decoy, lines[1]);
      _exit(1);
    }
    close(lines[1]);
    output = lines[0];
    // The child writes one line once its mark is in place, or ends.
    char buffer[64];
    return child > 0 && read(output, buffer, sizeof buffer) > 0 && buffer[0] == 'r';
  }
  int Output() const { return output; }

 private:
  static void Serve(const std::string& decoy, int lines) {
    const int group = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    if (group < 0 ||
        fanotify_mark(group, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, decoy.c_str()) != 0 ||
        write(lines, "ready\n", 6) != 6) {
      return;
    }
    alignas(fanotify_event_metadata) char buffer[4096];
    for (;;) {
      const ssize_t length = read(group, buffer, sizeof buffer);
      if (length <= 0) return;
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (ssize_t left = length; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if (event->fd < 0) continue;
        const fanotify_response response{event->fd, FAN_ALLOW};
        if (write(group, &response, sizeof response) < 0) return;
        char link[64];
        char path[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", event->fd);
        const ssize_t pathLength = readlink(link, path, sizeof path - 1);
        path[pathLength > 0 ? pathLength : 0] = '\0';
        char line[4200];
        const int lineLength = std::snprintf(line, sizeof line, "{\"path\":\"%s\",\"pid\":%d}\n",
                                             path, static_cast<int>(event->pid));
        if (write(lines, line, static_cast<size_t>(lineLength)) < 0) return;
        close(event->fd);
      }
    }
  }

  pid_t child = -1;
  int output = -1;
};

// decoyd's touch to alert line against its baseline, the bare alerting
// reader, both running, each in a sandbox of its own: each iteration
// touches decoyd's decoy and the reader's file once each (after kIdle
// each when `idle`; which goes first alternates), so that a change of the
// machine's state during the run weighs on both alike.
void BM_AlertLineInTurns(benchmark::State& state, LineReader reader, bool idle) {
  BenchSandbox decoydSandbox;
  DecoydChild decoyd;
  if (!decoyd.StartAlertingEveryTouch(state, decoydSandbox, "fanotify")) return;
  BenchSandbox bareSandbox;
  PlantDecoy(bareSandbox);
  BareAlertingReader bare;
  if (!bare.Start(bareSandbox.Decoy())) {
    state.SkipWithError("fanotify is not available (needs root)");
    return;
  }
  LineWatch decoydWatch(reader, decoydSandbox.Decoy(), decoyd.Output());
  LineWatch bareWatch(reader, bareSandbox.Decoy(), bare.Output());
  LatencyRecorder decoydTimes;
  LatencyRecorder bareTimes;
  bool decoydFirst = false;
  for (auto _ : state) {
    decoydFirst = !decoydFirst;
    for (int turn = 0; turn < 2; ++turn) {
      if (idle) std::this_thread::sleep_for(kIdle);
      if ((turn == 0) == decoydFirst) {
        decoydWatch.TouchAndTime(decoydTimes);
      } else {
        bareWatch.TouchAndTime(bareTimes);
      }
    }
    state.SetIterationTime(decoydTimes.LastSeconds());
  }
  const std::string suffix =
      std::string(", in turns") + LineReaderSuffix(reader) + (idle ? " idle" : "");
  bareTimes.Report(state, "bare alerting reader" + suffix);
  decoydTimes.Report(state, "decoyd fanotify" + suffix);
}

// What a user does with an ordinary file in a folder holding decoys.
enum class OrdinaryWork { kOpenReadClose, kCreateAndRemove };

const char* WorkName(OrdinaryWork work) {
  return work == OrdinaryWork::kOpenReadClose ? "open+read+close of an ordinary file"
                                              : "create+close+unlink of a new ordinary file";
}

// Nanoseconds per unit of ordinary work, by work and by whether decoyd ran,
// for the summary.
std::map<std::pair<OrdinaryWork, bool>, double>& OrdinaryCosts() {
  static std::map<std::pair<OrdinaryWork, bool>, double> costs;
  return costs;
}

// Ordinary work in a folder holding decoys: with decoyd running with
// --block (fanotify), and, as the baseline, the same with decoyd not
// running. A new file is an event decoyd reads (a name beside a decoy's
// might be its copy), an open of an ordinary file is none.
void BM_OrdinaryFile(benchmark::State& state, OrdinaryWork work, bool decoydRunning) {
  if (decoydRunning && !FanotifyPermitted()) {
    state.SkipWithError("fanotify is not available (needs root)");
    return;
  }
  BenchSandbox sandbox;
  DecoydChild decoyd;
  std::string error;
  if (decoydRunning && !decoyd.Start(sandbox, {"--source", "fanotify", "--block"}, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const std::string target = sandbox.UserFile();
  const std::string created = sandbox.Documents() + "/new notes.txt";
  char buffer[4096];
  const Clock::time_point start = Clock::now();
  for (auto _ : state) {
    if (work == OrdinaryWork::kOpenReadClose) {
      const int file = open(target.c_str(), O_RDONLY | O_CLOEXEC);
      benchmark::DoNotOptimize(read(file, buffer, sizeof buffer));
      close(file);
    } else {
      close(open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      unlink(created.c_str());
    }
  }
  OrdinaryCosts()[{work, decoydRunning}] =
      std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
      static_cast<double>(state.iterations());
}

// CPU time (user and system, all threads) a process has used so far.
double ProcessCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double user = 0;
  double system = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14) user = std::stod(field);
    if (index == 15) {
      system = std::stod(field);
      break;
    }
  }
  return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Touches of one decoy spread over `processes` processes (forked, 8 at a
// time), `touches` in all, each an open, a one-byte read and a close.
void TouchFromProcesses(const std::string& decoy, int processes, int touches) {
  const int each = touches / processes;
  std::vector<pid_t> running;
  for (int started = 0; started < processes; ++started) {
    if (running.size() >= 8) {
      waitpid(running.front(), nullptr, 0);
      running.erase(running.begin());
    }
    const pid_t child = fork();
    if (child == 0) {
      char byte;
      for (int i = 0; i < each; ++i) {
        const int file = open(decoy.c_str(), O_RDONLY | O_CLOEXEC);
        if (read(file, &byte, 1) < 0) _exit(1);
        close(file);
      }
      _exit(0);
    }
    running.push_back(child);
  }
  for (pid_t child : running) waitpid(child, nullptr, 0);
}

// A flood of opens of distinct ordinary files in a folder holding decoys,
// each opened and closed once by one process: the CPU it costs decoyd (all
// its threads, from its process clock), per open, against a bare fanotify
// reader that marks what decoyd marks (the decoy file itself, so that
// ordinary files make neither of them an event; its thread's CPU). Both
// should be close to nothing: the difference is printed, and the ratio only
// where the baseline's CPU can be measured.
constexpr int kFloodFiles = 40000;

std::map<std::string, double>& FloodCosts() {
  static std::map<std::string, double> costs;
  return costs;
}

double ProcessClockSeconds(pid_t pid) {
  clockid_t clock{};
  timespec now{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &now) != 0) return 0;
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

std::vector<std::string> MakeFloodFiles(const BenchSandbox& sandbox) {
  std::vector<std::string> files;
  for (int i = 0; i < kFloodFiles; ++i) {
    files.push_back(sandbox.Documents() + "/flood " + std::to_string(i) + ".txt");
    std::ofstream(files.back()) << "x";
  }
  return files;
}

void OpenEach(const std::vector<std::string>& files) {
  for (const std::string& file : files) {
    const int descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor >= 0) close(descriptor);
  }
}

void BM_OrdinaryFlood(benchmark::State& state, bool decoydWatching) {
  if (!FanotifyPermitted()) {
    state.SkipWithError("fanotify is not available (needs root)");
    return;
  }
  BenchSandbox sandbox;
  // Made before anyone watches, so that their creation is no event.
  const std::vector<std::string> files = MakeFloodFiles(sandbox);
  DecoydChild decoyd;
  int group = -1;
  std::string error;
  if (decoydWatching) {
    if (!decoyd.Start(sandbox, {"--source", "fanotify"}, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  } else {
    PlantDecoy(sandbox);
    group = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC);
    if (group < 0 || fanotify_mark(group, FAN_MARK_ADD,
                                   FAN_OPEN_PERM | FAN_ACCESS | FAN_MODIFY | FAN_CLOSE_WRITE,
                                   AT_FDCWD, sandbox.Decoy().c_str()) != 0) {
      state.SkipWithError("fanotify is not available (needs root)");
      return;
    }
  }
  double cpuPerOpen = 0;
  for (auto _ : state) {
    std::atomic<bool> flooded{false};
    std::atomic<double> readerCpu{0};
    std::thread reader;
    if (!decoydWatching) {
      reader = std::thread([&] {
        const double before = ThreadCpuSeconds();
        alignas(fanotify_event_metadata) char buffer[65536];
        for (;;) {
          pollfd polled{group, POLLIN, 0};
          if (poll(&polled, 1, 50) <= 0) {
            if (flooded.load()) break;
            continue;
          }
          const ssize_t length = read(group, buffer, sizeof buffer);
          if (length <= 0) continue;
          auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
          for (ssize_t left = length; FAN_EVENT_OK(event, left);
               event = FAN_EVENT_NEXT(event, left)) {
            const fanotify_response response{event->fd, FAN_ALLOW};
            if (write(group, &response, sizeof response) < 0) break;
            if (event->fd >= 0) close(event->fd);
          }
        }
        readerCpu.store(ThreadCpuSeconds() - before);
      });
    }
    const double decoydBefore = decoydWatching ? ProcessClockSeconds(decoyd.Pid()) : 0;
    if (decoydWatching && decoydBefore <= 0) {
      state.SkipWithError("cannot read decoyd's CPU clock");
      return;
    }
    const Clock::time_point start = Clock::now();
    OpenEach(files);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Whatever decoyd does later about the flood counts too.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    flooded.store(true);
    if (reader.joinable()) reader.join();
    const double cpu =
        decoydWatching ? ProcessClockSeconds(decoyd.Pid()) - decoydBefore : readerCpu.load();
    cpuPerOpen = cpu * 1e6 / kFloodFiles;
    state.SetIterationTime(seconds);
  }
  if (group >= 0) close(group);
  state.counters["cpu_us_per_open"] = cpuPerOpen;
  FloodCosts()[decoydWatching ? "decoyd" : "bare decoy reader"] = cpuPerOpen;
}

struct Throughput {
  double alertsPerSecond = 0;
  double cpuMicrosPerAlert = 0;
};

std::map<int, Throughput>& ThroughputResults() {
  static std::map<int, Throughput> results;
  return results;
}

// decoyd's alert throughput: 20,000 touches (each an open and a read, two
// alerts) of a decoy by `processes` distinct processes, every touch an
// alert (--window 0); alerts per second and decoyd's CPU per alert.
void BM_AlertThroughput(benchmark::State& state, int processes) {
  constexpr int kAlertTouches = 20000;
  BenchSandbox sandbox;
  DecoydChild decoyd;
  if (!decoyd.StartAlertingEveryTouch(state, sandbox, "fanotify")) return;
  const std::string decoy = sandbox.Decoy();
  Throughput result;
  for (auto _ : state) {
    const double cpuBefore = ProcessCpuSeconds(decoyd.Pid());
    const Clock::time_point start = Clock::now();
    std::atomic<size_t> lines{0};
    std::thread reader([&] {
      char buffer[65536];
      while (lines.load() < 2 * kAlertTouches) {
        pollfd polled{decoyd.Output(), POLLIN, 0};
        if (poll(&polled, 1, 10000) <= 0) break;
        const ssize_t length = read(decoyd.Output(), buffer, sizeof buffer);
        if (length <= 0) break;
        lines.fetch_add(static_cast<size_t>(std::count(buffer, buffer + length, '\n')));
      }
    });
    TouchFromProcesses(decoy, processes, kAlertTouches);
    reader.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = ProcessCpuSeconds(decoyd.Pid()) - cpuBefore;
    result.alertsPerSecond = static_cast<double>(lines.load()) / seconds;
    result.cpuMicrosPerAlert = cpu * 1e6 / static_cast<double>(std::max<size_t>(1, lines.load()));
    state.SetIterationTime(seconds);
  }
  state.counters["alerts_per_s"] = result.alertsPerSecond;
  state.counters["cpu_us_per_alert"] = result.cpuMicrosPerAlert;
  ThroughputResults()[processes] = result;
}

// The baselines for decoyd's CPU per event: a bare fanotify reader,
// marking the decoy as decoyd does (an open asked and allowed at once, a
// read), that only reads, answers and closes each event; its thread's CPU
// per event during the same flood. The plain reader asks the kernel for
// nothing more; the pidfd reader asks for what decoyd's content group asks
// for (a pidfd with each event, non-blocking reads after poll(), decoyd's
// marks) and closes each pidfd too: the floor of a reader that names the
// process.
enum class BareReader { kPlain, kWithPidfd };

std::map<int, double>& BareReaderCosts(BareReader kind) {
  static std::map<int, double> plain;
  static std::map<int, double> withPidfd;
  return kind == BareReader::kPlain ? plain : withPidfd;
}

// Closes the pidfd among the info records of `event`, if any.
void ClosePidfd(const fanotify_event_metadata* event) {
  const char* const base = reinterpret_cast<const char*>(event);
  for (size_t at = event->metadata_len;
       at + sizeof(fanotify_event_info_header) <= event->event_len;) {
    fanotify_event_info_header header;
    std::memcpy(&header, base + at, sizeof header);
    if (header.len == 0) return;
    if (header.info_type == FAN_EVENT_INFO_TYPE_PIDFD &&
        at + sizeof(fanotify_event_info_pidfd) <= event->event_len) {
      fanotify_event_info_pidfd info;
      std::memcpy(&info, base + at, sizeof info);
      if (info.pidfd >= 0) close(info.pidfd);
    }
    at += header.len;
  }
}

void BM_BareFanotifyReader(benchmark::State& state, int processes, BareReader kind) {
  constexpr int kAlertTouches = 20000;
  BenchSandbox sandbox;
  const std::string target = sandbox.UserFile();
  const bool pidfd = kind == BareReader::kWithPidfd;
  const int group =
      pidfd ? fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK | FAN_REPORT_PIDFD,
                            O_RDONLY | O_LARGEFILE | O_CLOEXEC)
            : fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
  const uint64_t mask = pidfd ? FAN_OPEN_PERM | FAN_ACCESS | FAN_MODIFY | FAN_CLOSE_WRITE
                              : FAN_OPEN_PERM | FAN_ACCESS;
  if (group < 0 || fanotify_mark(group, FAN_MARK_ADD | (pidfd ? FAN_MARK_DONT_FOLLOW : 0), mask,
                                 AT_FDCWD, target.c_str()) != 0) {
    state.SkipWithError("fanotify is not available (needs root, and Linux 5.15 for pidfds)");
    return;
  }
  for (auto _ : state) {
    std::atomic<double> cpu{0};
    std::thread reader([&] {
      const double before = ThreadCpuSeconds();
      alignas(fanotify_event_metadata) char buffer[65536];
      size_t events = 0;
      while (events < 2 * kAlertTouches) {
        if (pidfd) {
          pollfd polled{group, POLLIN, 0};
          if (poll(&polled, 1, 10000) <= 0) break;
        }
        const ssize_t length = read(group, buffer, sizeof buffer);
        if (length < 0 && errno == EAGAIN) continue;
        if (length <= 0) break;
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
        for (ssize_t left = length; FAN_EVENT_OK(event, left);
             event = FAN_EVENT_NEXT(event, left)) {
          if (event->mask & FAN_OPEN_PERM) {
            const fanotify_response response{event->fd, FAN_ALLOW};
            if (write(group, &response, sizeof response) < 0) break;
          }
          if (pidfd) ClosePidfd(event);
          if (event->fd >= 0) close(event->fd);
          ++events;
        }
      }
      cpu.store((ThreadCpuSeconds() - before) * 1e6 / static_cast<double>(events));
    });
    const Clock::time_point start = Clock::now();
    TouchFromProcesses(target, processes, kAlertTouches);
    reader.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    BareReaderCosts(kind)[processes] = cpu.load();
  }
  state.counters["cpu_us_per_event"] = BareReaderCosts(kind)[processes];
  close(group);
}

BENCHMARK_CAPTURE(BM_KernelNotification, inotify, "inotify", false)
    ->Iterations(kTouches)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_KernelNotification, fanotify, "fanotify", false)
    ->Iterations(kTouches)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DecoydEndToEnd, inotify, "inotify", false)
    ->Iterations(kTouches)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DecoydEndToEnd, fanotify, "fanotify", false)
    ->Iterations(kTouches)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_KernelNotification, fanotify_idle, "fanotify", true)
    ->Iterations(kIdleTouches)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_KernelNotification, permission, "permission", false)
    ->Iterations(kTouches)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_KernelNotification, permission_idle, "permission", true)
    ->Iterations(kIdleTouches)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AlertLineInTurns, toucher, LineReader::kToucher, false)
    ->Iterations(kTouches)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AlertLineInTurns, toucher_idle, LineReader::kToucher, true)
    ->Iterations(kIdleTouches)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AlertLineInTurns, line_reader, LineReader::kThread, false)
    ->Iterations(kTouches)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_AlertLineInTurns, line_reader_idle, LineReader::kThread, true)
    ->Iterations(kIdleTouches)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DecoydEndToEnd, fanotify_idle, "fanotify", true)
    ->Iterations(kIdleTouches)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OrdinaryFile, open_no_decoyd, OrdinaryWork::kOpenReadClose, false)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OrdinaryFile, open_decoyd_block, OrdinaryWork::kOpenReadClose, true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OrdinaryFile, create_no_decoyd, OrdinaryWork::kCreateAndRemove, false)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OrdinaryFile, create_decoyd_block, OrdinaryWork::kCreateAndRemove, true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OrdinaryFlood, bare_folder_reader, false)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OrdinaryFlood, decoyd, true)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareFanotifyReader, processes_1, 1, BareReader::kPlain)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareFanotifyReader, processes_10000, 10000, BareReader::kPlain)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareFanotifyReader, pidfd_processes_1, 1, BareReader::kWithPidfd)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_BareFanotifyReader, pidfd_processes_10000, 10000, BareReader::kWithPidfd)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AlertThroughput, processes_1, 1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AlertThroughput, processes_1000, 1000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_AlertThroughput, processes_10000, 10000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void PrintSummary() {
  const auto& results = Results();
  std::printf("\n%-22s %28s %28s\n", "", "from the call's return (us)",
              "from the call's start (us)");
  std::printf("%-22s %14s %13s %14s %13s\n", "touches", "median", "p99", "median", "p99");
  for (const auto& [name, result] : results) {
    std::printf("%-22s %14.1f %13.1f %14.1f %13.1f\n", name.c_str(), result.fromReturn.median,
                result.fromReturn.p99, result.fromCall.median, result.fromCall.p99);
  }
  // The baseline that does decoyd's work: an alert line per touch, read by
  // the same reader.
  for (const char* idle : {"", " idle"}) {
    for (LineReader reader : {LineReader::kToucher, LineReader::kThread}) {
      const std::string suffix = std::string(", in turns") + LineReaderSuffix(reader) + idle;
      const auto bare = results.find("bare alerting reader" + suffix);
      const auto decoyd = results.find("decoyd fanotify" + suffix);
      if (bare == results.end() || decoyd == results.end()) continue;
      std::printf(
          "touch to alert line%s%s, in turns: decoyd %.1f us, bare alerting reader %.1f us "
          "(from the call's start): %.2fx median\n",
          idle, reader == LineReader::kThread ? ", lines read by a thread of their own" : "",
          decoyd->second.fromCall.median, bare->second.fromCall.median,
          decoyd->second.fromCall.median / bare->second.fromCall.median);
      if (reader != LineReader::kToucher) continue;
      // The bare alerting reader answers each open at once.
      std::printf(
          "toucher's open of a decoy%s, in turns: %.1f us under decoyd, %.1f us under the bare "
          "alerting reader: %.2fx median\n",
          idle, decoyd->second.open.median, bare->second.open.median,
          decoyd->second.open.median / bare->second.open.median);
    }
  }
  for (const char* idle : {"", " idle"}) {
    const auto floor = results.find(std::string("kernel permission") + idle);
    const auto notification = results.find(std::string("kernel fanotify") + idle);
    const auto decoyd = results.find(std::string("decoyd fanotify") + idle);
    if (floor == results.end() || decoyd == results.end()) continue;
    std::printf(
        "touch to alert%s: decoyd / bare permission-event reader (from the call's start) = "
        "%.2fx median\n",
        idle, decoyd->second.fromCall.median / floor->second.fromCall.median);
    if (notification != results.end()) {
      std::printf(
          "toucher's open of a decoy%s: %.1f us under decoyd, %.1f us under a "
          "notification-only reader: %.2fx median\n",
          idle, decoyd->second.open.median, notification->second.open.median,
          decoyd->second.open.median / notification->second.open.median);
    }
    const auto lineReader =
        results.find(std::string("decoyd fanotify, in turns, line reader") + idle);
    if (lineReader != results.end()) {
      std::printf(
          "touch to alert%s, lines read by a thread of their own: decoyd / bare "
          "permission-event reader (from the call's start) = %.2fx median\n",
          idle, lineReader->second.fromCall.median / floor->second.fromCall.median);
    }
    // An open that is a permission event waits for one answer at least.
    std::printf(
        "toucher's open of a decoy%s: %.1f us under decoyd, %.1f us under a bare "
        "permission-event reader: %.2fx median\n",
        idle, decoyd->second.open.median, floor->second.open.median,
        decoyd->second.open.median / floor->second.open.median);
  }
  for (const char* source : {"inotify", "fanotify", "fanotify idle"}) {
    const auto kernel = results.find(std::string("kernel ") + source);
    const auto decoyd = results.find(std::string("decoyd ") + source);
    if (kernel == results.end() || decoyd == results.end()) continue;
    std::printf(
        "%s: decoyd end to end / kernel alone (from the call's start) = %.2fx median, %.2fx "
        "p99; decoyd p99 from the return %.1f us: %s 1 ms\n",
        source, decoyd->second.fromCall.median / kernel->second.fromCall.median,
        decoyd->second.fromCall.p99 / kernel->second.fromCall.p99, decoyd->second.fromReturn.p99,
        decoyd->second.fromReturn.p99 < 1000.0 ? "under" : "NOT under");
  }
  const auto& costs = OrdinaryCosts();
  for (OrdinaryWork work : {OrdinaryWork::kOpenReadClose, OrdinaryWork::kCreateAndRemove}) {
    const auto baseline = costs.find({work, false});
    const auto watched = costs.find({work, true});
    if (baseline == costs.end() || watched == costs.end()) continue;
    std::printf(
        "%s in a decoy folder: %.2f us with decoyd --block, %.2f us without decoyd: %.2fx\n",
        WorkName(work), watched->second / 1000, baseline->second / 1000,
        watched->second / baseline->second);
  }
  const auto& throughput = ThroughputResults();
  for (const auto& [processes, result] : throughput) {
    std::printf("alerts from %d processes: %.0f alerts/s, decoyd %.2f us CPU per alert\n",
                processes, result.alertsPerSecond, result.cpuMicrosPerAlert);
  }
  const auto one = throughput.find(1);
  const auto many = throughput.find(10000);
  if (one != throughput.end() && many != throughput.end()) {
    std::printf("10000 processes / 1 process: %.2fx CPU per alert, %.2fx alerts/s\n",
                many->second.cpuMicrosPerAlert / one->second.cpuMicrosPerAlert,
                many->second.alertsPerSecond / one->second.alertsPerSecond);
  }
  const auto& flood = FloodCosts();
  const auto bare = flood.find("bare decoy reader");
  const auto decoydFlood = flood.find("decoyd");
  if (bare != flood.end() && decoydFlood != flood.end()) {
    // A clock that did not move is no figure: neither a cost nor a ratio.
    const auto cost = [](double micros) {
      char text[64];
      if (micros > 0) {
        std::snprintf(text, sizeof text, "%.4f us CPU per open", micros);
      } else {
        std::snprintf(text, sizeof text, "no measurable CPU");
      }
      return std::string(text);
    };
    std::printf(
        "flood of %d opens of ordinary files in a decoy folder: decoyd %s, bare reader "
        "marking the same decoy %s",
        kFloodFiles, cost(decoydFlood->second).c_str(), cost(bare->second).c_str());
    if (decoydFlood->second > 0 && bare->second > 0) {
      std::printf(": %.2fx\n", decoydFlood->second / bare->second);
    } else if (decoydFlood->second > 0) {
      std::printf(": decoyd %.4f us more per open\n", decoydFlood->second);
    } else {
      std::printf(": no ratio, decoyd's CPU clock did not move during the flood\n");
    }
  }
  for (const auto& [processes, bareMicros] : BareReaderCosts(BareReader::kPlain)) {
    const auto measured = throughput.find(processes);
    if (measured == throughput.end() || bareMicros <= 0) continue;
    std::printf(
        "CPU per touch event, %d processes: decoyd %.2f us, bare permission-event reader of the "
        "same decoy %.2f us: %.2fx\n",
        processes, measured->second.cpuMicrosPerAlert, bareMicros,
        measured->second.cpuMicrosPerAlert / bareMicros);
  }
  for (const auto& [processes, bareMicros] : BareReaderCosts(BareReader::kWithPidfd)) {
    const auto measured = throughput.find(processes);
    if (measured == throughput.end() || bareMicros <= 0) continue;
    std::printf(
        "CPU per touch event, %d processes: decoyd %.2f us, bare reader asking for decoyd's "
        "report (pidfd, poll, decoyd's marks) %.2f us: %.2fx\n",
        processes, measured->second.cpuMicrosPerAlert, bareMicros,
        measured->second.cpuMicrosPerAlert / bareMicros);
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
