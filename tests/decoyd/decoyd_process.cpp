/*
 * Runs the daemon binary as a child process and hands its output to tests. Spawn forks the child
 * with two pipes, and both RunToEndThrough and Daemon read those pipes through ReadAvailable,
 * which relies on Spawn having made them nonblocking. Daemon keeps what has arrived in outputText
 * and errorText, with outputTaken and errorSeen marking how far callers have consumed them.
 * NextRawLine feeds NextAlert, which parses a line and checks it against the schema before a test
 * sees it. Once the child is reaped its id is set to -1, so that later calls leave it alone.
 */
#include "tests/decoyd/decoyd_process.h"

#include "tests/decoyd/ecs_check.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace DecoydTest {
namespace {

using Clock = std::chrono::steady_clock;

// Starts decoyd with `arguments`, through `launcher` when one is given.
pid_t Spawn(const std::vector<std::string>& launcher, const std::vector<std::string>& arguments,
            int& output, int& error) {
  int outPipe[2];
  int errPipe[2];
  // O_CLOEXEC keeps these four descriptors out of the started program. The copies dup2 makes on 1
  // and 2 do not carry the flag, so they survive the exec; without it the child would also hold
  // spare write ends.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Resolved before the fork: the first call may copy files and set the
  // library path, which the parent must do once for every child.
  const char* binary = DecoydBinary();
  const pid_t child = fork();
  if (child == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    const int nothing = open("/dev/null", O_RDONLY);
    dup2(nothing, STDIN_FILENO);
    std::vector<char*> argv;
    for (const std::string& word : launcher) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(const_cast<char*>(binary));
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // With a launcher, argv[0] is the launcher and the binary is just one of its arguments;
    // without one, argv[0] is the binary. execvp returns only on failure.
    execvp(argv[0], argv.data());
    // _exit skips the static destructors inherited from the parent; a plain exit would run
    // ~CopyFolder here and delete the copies the parent still uses. A failed exec thus shows up as
    // exit status 127.
    _exit(127);
  }
  // The parent must give up its write ends: a read reports the end of the stream only when no
  // process holds one open.
  close(outPipe[1]);
  close(errPipe[1]);
  output = outPipe[0];
  error = errPipe[0];
  // ReadAvailable reads until nothing is left, so on a blocking descriptor its last read would
  // hang until the child printed again.
  fcntl(output, F_SETFL, O_NONBLOCK);
  fcntl(error, F_SETFL, O_NONBLOCK);
  return child;
}

// Reads what is there now; false at the end of the stream.
bool ReadAvailable(int descriptor, std::string& into) {
  char buffer[8192];
  for (;;) {
    const ssize_t length = read(descriptor, buffer, sizeof buffer);
    if (length > 0) {
      into.append(buffer, static_cast<size_t>(length));
      continue;
    }
    // Zero is the end of the stream. A negative length, normally EAGAIN for an empty pipe, counts
    // as still open, and the callers' deadlines bound the waiting.
    return length < 0;
  }
}

// Polls every 2 ms, because waitpid itself has no time limit. A child ended by a signal answers
// 128 plus its number, so SIGKILL (9) gives 137. After -1 the child has not been reaped, and its
// id still belongs to the caller.
int WaitExit(pid_t child, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  int status = 0;
  while (Clock::now() < deadline) {
    const pid_t done = waitpid(child, &status, WNOHANG);
    if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    usleep(2000);
  }
  return -1;
}

// Follows one object member per dotted part. For "event.action" the first dot is at 5, so "event"
// is looked up, start becomes 6, and the rest, "action", is the last name. The pointer answered
// points into `alert` and is good only as long as that lives. Null when a part is missing or its
// parent is not an object.
const rapidjson::Value* Find(const rapidjson::Value& alert, const char* dottedPath) {
  const rapidjson::Value* at = &alert;
  std::string path = dottedPath;
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
    const std::string name = path.substr(start, dot == std::string::npos ? dot : dot - start);
    if (!at->IsObject() || !at->HasMember(name.c_str())) return nullptr;
    at = &(*at)[name.c_str()];
    if (dot == std::string::npos) return at;
    start = dot + 1;
  }
}

// True when every user may enter each folder above `path` and run it.
bool EveryoneMayRun(const std::filesystem::path& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) return false;
  // Climbs to the root, which is checked too before the answer is true. A relative path runs out
  // into an empty folder name, where stat fails, so it answers false.
  for (std::filesystem::path folder = path.parent_path();; folder = folder.parent_path()) {
    if (stat(folder.c_str(), &status) != 0 || (status.st_mode & S_IXOTH) == 0) return false;
    if (folder == folder.root_path()) return true;
  }
}

// The folder of copies: one per test process (tests run in parallel),
// removed when the process ends.
class CopyFolder {
 public:
  // Built on first use, so a process that needs no copies makes no folder and leaves its
  // environment alone. If the constructor throws, the next call tries again.
  static const std::filesystem::path& Path() {
    static const CopyFolder folder;
    return folder.path;
  }

 private:
  CopyFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "decoyd-programs-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) {
      // Thrown as a filesystem_error so that the one handler in ReachableByAll covers this failure
      // along with those of the copying.
      throw std::filesystem::filesystem_error("mkdtemp", pattern,
                                              std::error_code(errno, std::generic_category()));
    }
    path = pattern;
    // mkdtemp makes the folder with mode 0700, which would shut out the very users the copies are
    // for.
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    std::filesystem::copy_file(DECOYD_TEST_MODULE,
                               path / std::filesystem::path(DECOYD_TEST_MODULE).filename());
    std::filesystem::copy_file(DECOYD_TEST_QMT_LIBRARY, path / DECOYD_TEST_QMT_SONAME);
    const char* given = getenv("LD_LIBRARY_PATH");
    // The old search path is kept behind the new folder. An empty one is left out together with
    // its colon, since the loader reads an empty entry as the current folder.
    const std::string search = path.string() + (given && *given ? ":" + std::string(given) : "");
    setenv("LD_LIBRARY_PATH", search.c_str(), 1);
    std::fprintf(stderr,
                 "note: the build folder is not reachable by other users; the tests run copies "
                 "of its programs from %s\n",
                 path.c_str());
  }
  ~CopyFolder() {
    // The error_code form does not throw on a file that cannot be removed; an exception leaving a
    // destructor would end the test process.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }

  std::filesystem::path path;
};

}  // namespace

std::string ReachableByAll(const std::string& program) {
  if (EveryoneMayRun(program)) return program;
  try {
    const std::filesystem::path copy =
        CopyFolder::Path() / std::filesystem::path(program).filename();
    // The same program may be asked for more than once, and an existing copy would otherwise make
    // copy_file fail.
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(copy, std::filesystem::perms(0755));
    return copy.string();
  } catch (const std::filesystem::filesystem_error& error) {
    throw std::runtime_error(
        std::string("other users cannot run ") + program +
        " (a folder above it is closed to them), and no copy could be made (" + error.what() +
        "): build in a folder every user may enter, for example a clone under /srv or /opt");
  }
}

const char* DecoydBinary() {
  // Static, so the pointer answered stays valid until the process ends and the check with its
  // possible copying is done once.
  static const std::string reachable = ReachableByAll(DECOYD_BINARY);
  return reachable.c_str();
}

bool FanotifyAvailable() {
  // Content class groups need CAP_SYS_ADMIN, so this fails for an ordinary user as well as on a
  // kernel without fanotify. The group is closed at once: only the answer matters.
  const int group = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
  if (group < 0) return false;
  close(group);
  return true;
}

char ProcessState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program name stands in parentheses and may itself hold spaces or ')', so the search is for
  // the last one. In "42 (a) b) S 1" the state is two characters after it. A file that cannot be
  // opened reads as empty text and gives '-'.
  const size_t end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() ? '-' : stat[end + 2];
}

Sandbox::Sandbox() : folder("decoyd-test"), root(folder.Path().string()) {
  std::filesystem::create_directories(Documents());
  std::filesystem::create_directories(Data());
  for (const char* name : {"Report.txt", "Holiday plan.pdf", "Letter.docx"}) {
    std::ofstream(Documents() + "/" + name) << "an ordinary file: " << name << "\n";
  }
}

std::string Sandbox::WriteRules(const std::string& extensions, const std::string& order) const {
  const std::string path = root + "/rules.json";
  // `order` is pasted in as a JSON key and `extensions` as the inside of an array, so the
  // extensions must come already quoted and separated by commas. The key id "k9" is what
  // DecoysInDocuments looks for in file names; change both together. The temporary stream closes
  // at the end of the statement, so the file is written before its path is answered.
  std::ofstream(path) << R"({"meta": {"name": "test", "description": "test rules", "author": "t",
  "date": "2026-12-22", "keyid": "k9"},
  "rules": [{"meta": {"name": "documents", "description": "every user's documents"},
    "rules": {")" << order
                      << R"(": true, "createInFolders": ["%DOCUMENTS%"], "extensions": [)"
                      << extensions << "]}}]}\n";
  return path;
}

std::vector<std::string> Sandbox::Flags() const {
  return {"--drive-root", Drive(), "--data-dir", Data(), "--profile-root", Drive() + "/Users"};
}

std::vector<std::string> Sandbox::RunArguments(const std::string& source,
                                               const std::string& rules) const {
  std::vector<std::string> arguments = {"run", "--source", source, "--rules", rules};
  for (const std::string& flag : Flags()) arguments.push_back(flag);
  return arguments;
}

std::vector<std::string> Sandbox::DecoysInDocuments() const {
  std::vector<std::string> decoys;
  // The order of the entries is unspecified, here and in FilesOnDrive; a test that compares lists
  // must sort them.
  for (const auto& entry : std::filesystem::directory_iterator(Documents())) {
    if (entry.path().filename().string().find("k9") != std::string::npos) {
      decoys.push_back(entry.path().string());
    }
  }
  return decoys;
}

std::vector<std::string> Sandbox::FilesOnDrive() const {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(Drive())) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  return files;
}

Finished RunToEnd(const std::vector<std::string>& arguments, std::chrono::milliseconds limit) {
  return RunToEndThrough({}, arguments, limit);
}

Finished RunToEndThrough(const std::vector<std::string>& launcher,
                         const std::vector<std::string>& arguments,
                         std::chrono::milliseconds limit) {
  Finished finished;
  int output = -1;
  int error = -1;
  const pid_t child = Spawn(launcher, arguments, output, error);
  const auto deadline = Clock::now() + limit;
  bool outputOpen = true;
  bool errorOpen = true;
  // Both pipes are read in turn, since a child blocked on a full error pipe would never finish its
  // output. The poll only paces the loop: the reads find out for themselves what is there, so its
  // result is not needed.
  while ((outputOpen || errorOpen) && Clock::now() < deadline) {
    pollfd polled[2] = {{output, POLLIN, 0}, {error, POLLIN, 0}};
    poll(polled, 2, 50);
    if (outputOpen) outputOpen = ReadAvailable(output, finished.standardOutput);
    if (errorOpen) errorOpen = ReadAvailable(error, finished.standardError);
  }
  // A stream still open here means the limit ran out. The exit status is then normally 137, from
  // SIGKILL, and what was read so far is still answered.
  if (outputOpen || errorOpen) kill(child, SIGKILL);
  finished.exitStatus = WaitExit(child, 5s);
  close(output);
  close(error);
  return finished;
}

Daemon::Daemon(const std::vector<std::string>& arguments, std::chrono::milliseconds limit)
    : Daemon({}, arguments, limit) {}

Daemon::Daemon(const std::vector<std::string>& launcher, const std::vector<std::string>& arguments,
               std::chrono::milliseconds limit) {
  child = Spawn(launcher, arguments, output, error);
  // False when the limit passes or standard error ends first, as it does when decoyd exits early;
  // the constructor does not throw, so a test has to ask Ready().
  ready = AwaitMessage("decoyd: ready", limit);
}

bool Daemon::AwaitMessage(const std::string& text, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  bool open = true;
  for (;;) {
    // The search comes before the deadline check, so text that has already been collected is found
    // even with a limit of zero, and text read just before the stream ended gets a last look. On
    // success the mark moves past the match: "decoyd: ready" (13 characters) found at 40 sets it
    // to 53. On failure it stays put, so a message split over two reads is still found later.
    const size_t at = errorText.find(text, errorSeen);
    if (at != std::string::npos) {
      errorSeen = at + text.size();
      return true;
    }
    if (!open || Clock::now() >= deadline) return false;
    open = ReadSome(error, errorText,
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
  }
}

Daemon::~Daemon() {
  // The guard matters beyond skipping work: after Terminate or AwaitExit has reaped the daemon,
  // child is -1, and kill with -1 signals every process it may reach.
  if (child > 0) {
    kill(child, SIGKILL);
    WaitExit(child, 5s);
  }
  close(output);
  close(error);
}

bool Daemon::ReadSome(int descriptor, std::string& into, std::chrono::milliseconds limit) {
  pollfd polled{descriptor, POLLIN, 0};
  // A timeout or a failed poll answers true, meaning the stream is not known to have ended;
  // callers check their own deadline. The limit is raised to zero because poll takes a negative
  // one as no limit at all.
  if (poll(&polled, 1, static_cast<int>(std::max<int64_t>(0, limit.count()))) <= 0) return true;
  return ReadAvailable(descriptor, into);
}

void Daemon::DrainError() {
  ReadAvailable(error, errorText);
}

std::string Daemon::NextRawLine(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Lines already buffered are served before the clock is looked at, so a limit of zero still
    // takes one that is waiting but reads nothing new.
    const size_t newline = outputText.find('\n', outputTaken);
    if (newline != std::string::npos) {
      std::string line = outputText.substr(outputTaken, newline - outputTaken);
      outputTaken = newline + 1;
      // Lines taken are dropped from the front now and then, not one by
      // one, so that many lines waiting cost no more than their length.
      if (outputTaken > outputText.size() / 2) {
        outputText.erase(0, outputTaken);
        outputTaken = 0;
      }
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return {};
    // The last read may bring a whole line and the end of the stream together; that line is still
    // served on the next round. A tail without '\n' is never answered as a line.
    if (!ReadSome(output, outputText, left) &&
        outputText.find('\n', outputTaken) == std::string::npos) {
      return {};
    }
    // Keeps the error pipe from filling up, which would block the daemon before it could print the
    // awaited line. The text stays in errorText for AwaitMessage.
    DrainError();
  }
}

std::string Daemon::TakeLines(std::chrono::milliseconds limit) {
  if (outputText.find('\n', outputTaken) == std::string::npos) ReadSome(output, outputText, limit);
  ReadAvailable(output, outputText);
  const size_t last = outputText.rfind('\n');
  // A last newline before outputTaken ends a line NextRawLine has already handed out. With
  // "a\nb\nc" and outputTaken at 2, the last newline is at 3: "b\n" is answered and "c" stays for
  // later. Unlike NextRawLine, the lines keep their '\n'.
  if (last == std::string::npos || last < outputTaken) return {};
  std::string lines = outputText.substr(outputTaken, last + 1 - outputTaken);
  outputText.erase(0, last + 1);
  outputTaken = 0;
  return lines;
}

std::optional<rapidjson::Document> Daemon::NextAlert(std::chrono::milliseconds limit) {
  const std::string line = NextRawLine(limit);
  if (line.empty()) return std::nullopt;
  // Every line is held to the schema, in every test that reads one.
  rapidjson::Document alert;
  const std::string unparsed = ParseStrictly(line, alert);
  if (!unparsed.empty()) {
    throw std::runtime_error("decoyd printed a line that is " + unparsed + ": " + line);
  }
  const std::string violations = EcsViolations(alert);
  if (!violations.empty()) {
    throw std::runtime_error("decoyd printed an alert that breaks the schema:\n" + violations +
                             line);
  }
  // The schema check above requires event.id, so the member access cannot miss here. The set lasts
  // as long as the Daemon, so a repeat is caught however far apart the two lines are.
  if (!eventIds.insert(alert["event"]["id"].GetString()).second) {
    throw std::runtime_error("decoyd printed an event.id twice: " + line);
  }
  return alert;
}

std::vector<rapidjson::Document> Daemon::AlertsWithin(std::chrono::milliseconds limit) {
  std::vector<rapidjson::Document> alerts;
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    auto alert =
        NextAlert(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    // The limit covers the whole collection, not each alert; an empty answer means the time is
    // used up or the stream has ended.
    if (!alert) break;
    alerts.push_back(std::move(*alert));
  }
  return alerts;
}

int Daemon::Terminate() {
  if (child <= 0) return -1;
  kill(child, SIGTERM);
  const auto deadline = Clock::now() + 10s;
  int status = -1;
  while (Clock::now() < deadline) {
    // The pipes are emptied while waiting, since a daemon that prints a lot on its way out would
    // otherwise block on a full pipe and never exit.
    ReadAvailable(output, outputText);
    DrainError();
    int raw = 0;
    if (waitpid(child, &raw, WNOHANG) == child) {
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      // The id may be reused once the child is reaped, so it is forgotten. When the wait runs out
      // instead, it is kept, and the destructor uses SIGKILL.
      child = -1;
      break;
    }
    usleep(2000);
  }
  // What the daemon wrote between the last read and its exit is still in the pipes.
  ReadAvailable(output, outputText);
  DrainError();
  return status;
}

int Daemon::AwaitExit(std::chrono::milliseconds limit) {
  if (child <= 0) return -1;
  const int status = WaitExit(child, limit);
  // Forgotten only once it has been reaped; after a timeout the daemon can still be terminated or
  // killed.
  if (status != -1) child = -1;
  return status;
}

namespace {

bool Quietly(const std::string& command) {
  // The command goes through a shell, so the names built into it must need no quoting.
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

// The remainder keeps the number to five digits at most: process 1234567 gives 34567.
TestUser::TestUser(const std::string& prefix) : name(prefix + std::to_string(getpid() % 100000)) {
  // Another process may hold the lock on the user database for a moment.
  for (int attempt = 0; attempt < 20 && !made; ++attempt) {
    made = Quietly("useradd -M -N -s /usr/sbin/nologin " + name);
    if (!made) std::this_thread::sleep_for(100ms);
  }
  // The entry lives in storage that a later lookup may overwrite, so the ids are copied out at
  // once. `made` ends up true only when the new user can also be looked up.
  const passwd* entry = made ? getpwnam(name.c_str()) : nullptr;
  made = entry != nullptr;
  if (made) {
    uid = entry->pw_uid;
    gid = entry->pw_gid;
  }
}

TestUser::~TestUser() {
  // Does nothing when no user was made. Otherwise it tries up to 20 times, 100 ms apart, since
  // userdel can also refuse while a process of the user is still ending.
  for (int attempt = 0; attempt < 20 && made; ++attempt) {
    if (Quietly("userdel " + name)) break;
    std::this_thread::sleep_for(100ms);
  }
}

std::string Text(const rapidjson::Value& alert, const char* dottedPath) {
  const rapidjson::Value* value = Find(alert, dottedPath);
  if (value == nullptr) return {};
  if (value->IsString()) return value->GetString();
  std::string joined;
  if (value->IsArray()) {
    for (const rapidjson::Value& element : value->GetArray()) {
      // One element that is not a string makes the whole answer empty rather than a partial list.
      if (!element.IsString()) return {};
      joined += (joined.empty() ? "" : ",") + std::string(element.GetString());
    }
  }
  return joined;
}

int64_t Number(const rapidjson::Value& alert, const char* dottedPath) {
  const rapidjson::Value* value = Find(alert, dottedPath);
  // A value of another kind, such as 3.5 or "3", gives -1 just like a missing one.
  return value != nullptr && value->IsInt64() ? value->GetInt64() : -1;
}

}  // namespace DecoydTest
