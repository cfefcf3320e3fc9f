// Test support for decoyd: a sandbox folder standing in for a machine, and
// the decoyd binary run as a child process whose alert lines are read from
// its standard output with bounded waits.
//
// Thread safety: each object belongs to one test.
#pragma once

#include <sys/types.h>

#include <rapidjson/document.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace DecoydTest {

using namespace std::chrono_literals;

// The built decoyd binary, reachable by every user (see ReachableByAll).
const char* DecoydBinary();

// `program` from the build tree, or, when another user could not run it
// there (a build below a folder others may not enter, such as root's home),
// a copy of it beside copies of the module and libqmt in a folder every
// user may enter, with LD_LIBRARY_PATH set for this process and its
// children so that the copy finds libqmt. Tests that run a built program as
// another user run what this answers. Throws std::runtime_error saying what
// to do when no copy can be made.
std::string ReachableByAll(const std::string& program);

// True when this process may create a fanotify group.
bool FanotifyAvailable();

// The state letter of /proc/PID/stat ('S', 'T', ...); '-' when the process
// is gone.
char ProcessState(pid_t pid);

// A temporary folder with a drive root ("c"), one profile (c/Users/alice
// with Documents holding a few ordinary files) and a data folder. Removed
// with everything in it when the object goes.
class Sandbox {
 public:
  Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& Root() const { return root; }
  std::string Drive() const { return root + "/c"; }
  std::string Data() const { return root + "/data"; }
  std::string Documents() const { return root + "/c/Users/alice/Documents"; }
  // An ordinary file in Documents.
  std::string UserFile() const { return Documents() + "/Report.txt"; }
  // Writes a rules file planting `extensions` into every user's Documents
  // ("firstList" or "lastList" when `order` names one) and answers its path.
  std::string WriteRules(const std::string& extensions = R"(".txt", ".pdf", ".docx")",
                         const std::string& order = "firstList") const;
  // The flags that point decoyd at this sandbox.
  std::vector<std::string> Flags() const;
  // `run` with the event source `source` and the rules file `rules`, plus
  // the flags above.
  std::vector<std::string> RunArguments(const std::string& source, const std::string& rules) const;
  // The decoy files now in Documents (their names carry the key id "k9").
  std::vector<std::string> DecoysInDocuments() const;
  // Every file below the drive root.
  std::vector<std::string> FilesOnDrive() const;

 private:
  TestSupport::TempFolder folder;
  std::string root;  // the folder's path
};

struct Finished {
  int exitStatus = -1;
  std::string standardOutput;
  std::string standardError;
};

// Runs decoyd to its end with `arguments` (at most `limit`).
Finished RunToEnd(const std::vector<std::string>& arguments, std::chrono::milliseconds limit = 20s);
// The same, with decoyd started by `launcher`: a program and its first
// arguments, to which decoyd's path and `arguments` are appended.
Finished RunToEndThrough(const std::vector<std::string>& launcher,
                         const std::vector<std::string>& arguments,
                         std::chrono::milliseconds limit = 20s);

// A decoyd daemon running in the background.
class Daemon {
 public:
  // Starts decoyd with `arguments` and waits (at most `limit`) until it says
  // it is ready; `Ready()` tells whether it did.
  explicit Daemon(const std::vector<std::string>& arguments, std::chrono::milliseconds limit = 10s);
  // The same, started by `launcher` as RunToEndThrough does.
  Daemon(const std::vector<std::string>& launcher, const std::vector<std::string>& arguments,
         std::chrono::milliseconds limit = 10s);
  // Kills the daemon when it still runs.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  bool Ready() const { return ready; }
  // Waits (at most `limit`) until decoyd has printed `text` on standard error
  // since the previous wait returned true; false when it did not.
  bool AwaitMessage(const std::string& text, std::chrono::milliseconds limit);
  pid_t Pid() const { return child; }
  // The next alert line, parsed, within `limit`; empty when none came.
  // Throws when the line is not strict JSON, breaks the schema (see
  // ecs_check.h) or repeats the event.id of an earlier line.
  std::optional<rapidjson::Document> NextAlert(std::chrono::milliseconds limit);
  // The next line of standard output as it was printed (without its '\n'),
  // within `limit`; empty when none came.
  std::string NextRawLine(std::chrono::milliseconds limit);
  // Every whole line that has arrived, waiting at most `limit` for the
  // first; empty when none came.
  std::string TakeLines(std::chrono::milliseconds limit);
  // Every alert line that arrives within `limit`.
  std::vector<rapidjson::Document> AlertsWithin(std::chrono::milliseconds limit);
  // Sends SIGTERM and waits for the exit status (-1 when it does not end
  // within 10 s); the lines printed until then stay readable.
  int Terminate();
  // Waits (at most `limit`) for decoyd to end without reading what it
  // prints; its exit status, -1 when it did not end in time.
  int AwaitExit(std::chrono::milliseconds limit);
  const std::string& StandardError() const { return errorText; }

 private:
  bool ReadSome(int descriptor, std::string& into, std::chrono::milliseconds limit);
  void DrainError();

  pid_t child = -1;
  int output = -1;
  int error = -1;
  std::string outputText;
  size_t outputTaken = 0;  // where the first line not yet taken starts
  std::string errorText;
  size_t errorSeen = 0;            // where the next AwaitMessage starts looking
  std::set<std::string> eventIds;  // of the alerts read so far
  bool ready = false;
};

// An unprivileged user made with useradd (no home, no login) for the
// object's lifetime, named `prefix` and this process's id, since tests run
// in parallel; `made` tells whether it could be made.
class TestUser {
 public:
  explicit TestUser(const std::string& prefix);
  ~TestUser();
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  bool made = false;
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Field access on an alert line: "event.action" and the like; a list of
// strings is joined with commas; empty when the field is missing or holds
// something else.
std::string Text(const rapidjson::Value& alert, const char* dottedPath);
// The same for an integer field; -1 when missing.
int64_t Number(const rapidjson::Value& alert, const char* dottedPath);

}  // namespace DecoydTest
