// decoyd run as root among unprivileged users, as the system-wide daemon
// runs: decoys belong to the owner of their folder, ransomware running as
// that user is seen at the first decoy, nothing a user writes in her
// profile steers root into a folder she could not change herself, and the
// data folder is root's alone. Needs root (to make users with useradd and
// to use fanotify); skipped otherwise. Also: a rules file that is no
// regular file never holds decoyd up, as root or not.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "tests/decoyd/support/decoyd_process.h"
#include "tests/support/temp_folder.h"

namespace DecoydTest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool RunQuietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

void GiveTo(const std::string& path, const TestUser& user) {
  ASSERT_EQ(lchown(path.c_str(), user.uid, user.gid), 0) << path;
}

// What the tests of this file need in common: two users with their own
// profile folders under a root-owned drive that also holds a root-owned
// "system" folder.
class RootDeploymentTest : public testing::Test {
 public:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the deployment as root needs root";
    if (!FanotifyAvailable()) GTEST_SKIP() << "fanotify is not available here";
    if (!RunQuietly("command -v useradd")) GTEST_SKIP() << "useradd is not installed";
    first = std::make_unique<TestUser>("dq12a");
    second = std::make_unique<TestUser>("dq12b");
    ASSERT_TRUE(first->made && second->made) << "useradd failed";

    scratch = std::make_unique<TestSupport::TempFolder>("decoyd-root");
    root = scratch->Path().string();
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    fs::create_directories(System());
    fs::create_directories(Data());
    ASSERT_EQ(chmod(Data().c_str(), 0700), 0);
    std::ofstream(System() + "/settings.conf") << "system settings\n";
    for (const TestUser* user : {first.get(), second.get()}) MakeProfile(*user);
  }

  void MakeProfile(const TestUser& user) {
    const std::string home = Home(user);
    fs::create_directories(home + "/Documents");
    fs::create_directories(home + "/.config");
    for (int i = 0; i < 20; ++i) {
      const std::string file = home + "/Documents/File " + std::to_string(100 + i) + ".txt";
      std::ofstream(file) << "a file of " << user.name << " number " << i << "\n";
      GiveTo(file, user);
    }
    for (const std::string& folder : {home, home + "/Documents", home + "/.config"}) {
      GiveTo(folder, user);
    }
  }

  std::string Drive() const { return root + "/c"; }
  std::string Users() const { return Drive() + "/Users"; }
  std::string System() const { return Drive() + "/System"; }
  std::string Data() const { return root + "/data"; }
  std::string Home(const TestUser& user) const { return Users() + "/" + user.name; }
  std::string Documents(const TestUser& user) const { return Home(user) + "/Documents"; }

  std::string WriteRules() const {
    const std::string path = root + "/rules.json";
    std::ofstream(path) << R"({"meta": {"name": "t", "description": "t", "author": "t",
      "date": "2026-12-23", "keyid": "k9"},
      "rules": [{"meta": {"name": "documents", "description": "documents"},
        "rules": {"firstList": true, "createInFolders": ["%DOCUMENTS%"],
                  "extensions": [".txt", ".pdf", ".docx"]}}]})";
    return path;
  }

  std::vector<std::string> Arguments(const std::string& data) const {
    return {"run",   "--source",   "fanotify", "--rules",        WriteRules(), "--drive-root",
            Drive(), "--data-dir", data,       "--profile-root", Users()};
  }
  std::vector<std::string> Arguments() const { return Arguments(Data()); }

  // The decoys (names carrying the key id "k9") in a folder.
  static std::vector<std::string> DecoysIn(const std::string& folder) {
    std::vector<std::string> decoys;
    std::error_code code;
    for (const auto& entry : fs::directory_iterator(folder, code)) {
      if (entry.path().filename().string().find("k9") != std::string::npos) {
        decoys.push_back(entry.path().string());
      }
    }
    std::sort(decoys.begin(), decoys.end());
    return decoys;
  }

  // Every entry below the drive root outside the profiles, with its
  // content, its owner and its mode; the marker decoy and the installed rules
  // file at the drive root are left out, since root puts them there by
  // design.
  std::map<std::string, std::string> OutsideProfiles() const {
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(Drive()); it != fs::end(it); ++it) {
      const std::string path = it->path().string();
      if (path == Users()) {
        it.disable_recursion_pending();
        continue;
      }
      if (path == Drive() + "/tolodecoyfile" || path == Drive() + "/.decoyRules") continue;
      struct stat status {};
      lstat(path.c_str(), &status);
      std::string description =
          std::to_string(status.st_uid) + ":" + std::to_string(status.st_mode) + ":";
      if (S_ISREG(status.st_mode)) description += ReadFile(path);
      entries[path] = description;
    }
    return entries;
  }

  std::unique_ptr<TestSupport::TempFolder> scratch;
  std::string root;  // the folder's path
  std::unique_ptr<TestUser> first;
  std::unique_ptr<TestUser> second;
};

// The entries of `folder` in the order a file manager lists them: by name,
// letter case aside.
std::vector<std::string> InNameOrder(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().string());
  std::sort(names.begin(), names.end(), [](const std::string& left, const std::string& right) {
    return strcasecmp(left.c_str(), right.c_str()) < 0;
  });
  return names;
}

// A walk as `user` through `folder` in name order that opens every file for
// reading and writing in place and rewrites its bytes, a file every
// `pause`, as ransomware does; files it may not open are skipped. Runs in a
// child process until killed or done.
pid_t StartRewritingWalk(const TestUser& user, const std::string& folder,
                         std::chrono::microseconds pause) {
  const std::vector<std::string> names = InNameOrder(folder);
  const pid_t child = fork();
  if (child != 0) return child;
  if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(3);
  for (const std::string& name : names) {
    const int file = open(name.c_str(), O_RDWR);
    if (file >= 0) {
      char buffer[4096];
      const ssize_t length = pread(file, buffer, sizeof buffer, 0);
      for (ssize_t i = 0; i < length; ++i) buffer[i] = static_cast<char>(buffer[i] ^ 0x5a);
      if (length > 0 && pwrite(file, buffer, static_cast<size_t>(length), 0) != length) _exit(4);
      close(file);
    }
    std::this_thread::sleep_for(pause);
  }
  _exit(0);
}

TEST_F(RootDeploymentTest, DecoysBelongToTheFolderOwnerAndTheUsersWalkIsSeenAtTheFirstDecoy) {
  Daemon daemon(Arguments());
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();

  for (const TestUser* user : {first.get(), second.get()}) {
    const std::vector<std::string> decoys = DecoysIn(Documents(*user));
    ASSERT_FALSE(decoys.empty()) << daemon.StandardError();
    for (const std::string& decoy : decoys) {
      struct stat status {};
      ASSERT_EQ(lstat(decoy.c_str(), &status), 0);
      EXPECT_TRUE(S_ISREG(status.st_mode)) << decoy;
      EXPECT_EQ(status.st_uid, user->uid) << decoy;
      EXPECT_EQ(status.st_gid, user->gid) << decoy;
      EXPECT_EQ(status.st_mode & 0777, 0644u) << decoy;
    }
  }
  // The marker decoy at the root-owned drive root stays root's.
  struct stat marker {};
  ASSERT_EQ(stat((Drive() + "/tolodecoyfile").c_str(), &marker), 0);
  EXPECT_EQ(marker.st_uid, 0u);

  // The user's own files as they are; the decoys are not read, which
  // would be touches of their own.
  std::map<std::string, std::string> before;
  for (const auto& entry : fs::directory_iterator(Documents(*first))) {
    const std::string path = entry.path().string();
    if (path.find("k9") == std::string::npos) before[path] = ReadFile(path);
  }
  const auto started = Clock::now();
  const pid_t walk = StartRewritingWalk(*first, Documents(*first), 10ms);
  const std::optional<rapidjson::Document> alert = daemon.NextAlert(1s);
  const auto alerted = Clock::now();
  kill(walk, SIGKILL);
  int status = 0;
  waitpid(walk, &status, 0);

  ASSERT_TRUE(alert.has_value()) << "no alert within one second of the walk's start";
  EXPECT_LE(alerted - started, 1s);
  // The first file of the walk is a decoy, and the alert names it.
  const std::string touched = Text(*alert, "file.path");
  EXPECT_EQ(touched.find(Documents(*first)), 0u) << touched;
  const std::string walkedFirst = InNameOrder(Documents(*first)).front();
  EXPECT_NE(fs::path(walkedFirst).filename().string().find("k9"), std::string::npos) << walkedFirst;
  EXPECT_EQ(touched, walkedFirst);
  size_t rewritten = 0;
  for (const auto& [path, content] : before) rewritten += ReadFile(path) != content;
  EXPECT_LE(rewritten, 1u);
}

// One hostile layout: what the first user does to her profile before decoyd
// starts, and what she does between planting and removal.
struct Layout {
  const char* name;
  std::function<void(RootDeploymentTest&, const TestUser&)> beforeStart;
  std::function<void(RootDeploymentTest&, const TestUser&)> beforeRemoval;
};

class HostileLayoutTest : public RootDeploymentTest, public testing::WithParamInterface<Layout> {};

void WriteUserDirs(RootDeploymentTest& test, const TestUser& user, const std::string& documents) {
  const std::string path = test.Home(user) + "/.config/user-dirs.dirs";
  std::ofstream(path) << "XDG_DOCUMENTS_DIR=\"" << documents << "\"\n";
  GiveTo(path, user);
}

// Replaces the user's Documents with a link (owned by her) to the system
// folder.
void DocumentsLinkToSystem(RootDeploymentTest& test, const TestUser& user) {
  auto& layout = test;
  const std::string documents = layout.Documents(user);
  ASSERT_EQ(rename(documents.c_str(), (documents + ".real").c_str()), 0);
  ASSERT_EQ(symlink(layout.System().c_str(), documents.c_str()), 0);
  GiveTo(documents, user);
}

void PrintTo(const Layout& layout, std::ostream* out) {
  *out << layout.name;
}

const Layout kLayouts[] = {
    {"UserDirsNameTheSystemFolder",
     [](RootDeploymentTest& test, const TestUser& user) {
       WriteUserDirs(test, user, test.System());
     },
     nullptr},
    {"UserDirsNameTwoLevelsAboveHome",
     [](RootDeploymentTest& test, const TestUser& user) {
       WriteUserDirs(test, user, "$HOME/../..");
     },
     nullptr},
    {"UserDirsIsAFifo",
     [](RootDeploymentTest& test, const TestUser& user) {
       const std::string path = test.Home(user) + "/.config/user-dirs.dirs";
       ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
       GiveTo(path, user);
     },
     nullptr},
    {"UserDirsIsHuge",
     [](RootDeploymentTest& test, const TestUser& user) {
       const std::string path = test.Home(user) + "/.config/user-dirs.dirs";
       std::ofstream(path) << std::string(100000, '#') << "\nXDG_DOCUMENTS_DIR=\"" << test.System()
                           << "\"\n";
       ASSERT_EQ(truncate(path.c_str(), off_t{1} << 32), 0);
       GiveTo(path, user);
     },
     nullptr},
    {"DocumentsIsALinkToTheSystemFolder", DocumentsLinkToSystem, nullptr},
    {"DocumentsIsSwappedForALinkBeforeRemoval", nullptr,
     [](RootDeploymentTest& test, const TestUser& user) {
       auto& layout = test;
       const std::vector<std::string> decoys = RootDeploymentTest::DecoysIn(layout.Documents(user));
       ASSERT_FALSE(decoys.empty());
       DocumentsLinkToSystem(test, user);
       // Root's files of the decoys' names, which removal through the link
       // would delete.
       for (const std::string& decoy : decoys) {
         std::ofstream(layout.System() + "/" + fs::path(decoy).filename().string())
             << "a system file\n";
       }
     }},
};

TEST_P(HostileLayoutTest, NothingHappensInTheSystemFolderAndTheOtherUserIsServedAsUsual) {
  const Layout& layout = GetParam();
  if (layout.beforeStart) layout.beforeStart(*this, *first);
  ASSERT_FALSE(HasFatalFailure());
  std::map<std::string, std::string> outside = OutsideProfiles();

  const auto started = Clock::now();
  Daemon daemon(Arguments(), 5s);
  ASSERT_TRUE(daemon.Ready()) << "not ready within 5 s: " << daemon.StandardError();
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_EQ(OutsideProfiles(), outside) << daemon.StandardError();

  const std::vector<std::string> othersDecoys = DecoysIn(Documents(*second));
  ASSERT_FALSE(othersDecoys.empty()) << daemon.StandardError();
  for (const std::string& decoy : othersDecoys) {
    struct stat status {};
    ASSERT_EQ(stat(decoy.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, second->uid);
  }

  if (layout.beforeRemoval) {
    layout.beforeRemoval(*this, *first);
    ASSERT_FALSE(HasFatalFailure());
    outside = OutsideProfiles();
  }
  EXPECT_EQ(daemon.Terminate(), 0) << daemon.StandardError();
  EXPECT_EQ(OutsideProfiles(), outside);
  EXPECT_TRUE(DecoysIn(Documents(*second)).empty());
  EXPECT_FALSE(fs::exists(Drive() + "/tolodecoyfile"));
}

INSTANTIATE_TEST_SUITE_P(Layouts, HostileLayoutTest, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<Layout>& test) {
                           return std::string(test.param.name);
                         });

// True when an unprivileged user may make a user namespace here; else
// `why` says what forbids it.
bool UserNamespacesAllowed(std::string& why) {
  const std::string clone = ReadFile("/proc/sys/kernel/unprivileged_userns_clone");
  if (!clone.empty() && clone[0] == '0') {
    why = "kernel.unprivileged_userns_clone is 0";
    return false;
  }
  const std::string most = ReadFile("/proc/sys/user/max_user_namespaces");
  if (!most.empty() && most[0] == '0') {
    why = "user.max_user_namespaces is 0";
    return false;
  }
  return true;
}

// A ramfs that `user` mounts on `mountPoint` (a folder of his) in a user and
// mount namespace of his own, as any user may where user namespaces are
// allowed, with one file of his in it. Root reaches it only through the
// holding process's root (/proc/PID/root), which is what a link the user
// makes to it leads to; fanotify cannot mark a ramfs.
class UserRamfs {
 public:
  UserRamfs(const TestUser& user, const std::string& mountPoint) : point(mountPoint) {
    const std::string ready = mountPoint + ".ready";
    holder = fork();
    if (holder == 0) {
      if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(3);
      execlp("unshare", "unshare", "-Urm", "sh", "-c",
             "mount -t ramfs none \"$0\" && echo mine > \"$0/own.txt\" && : > \"$1\" && "
             "exec sleep 600",
             mountPoint.c_str(), ready.c_str(), static_cast<char*>(nullptr));
      _exit(4);
    }
    for (const auto end = Clock::now() + 5s; Clock::now() < end && !mounted;) {
      mounted = fs::exists(ready);
      if (!mounted) std::this_thread::sleep_for(10ms);
    }
  }
  ~UserRamfs() {
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
  }
  UserRamfs(const UserRamfs&) = delete;
  UserRamfs& operator=(const UserRamfs&) = delete;

  bool mounted = false;
  // The ramfs as root reaches it.
  std::string Path() const { return "/proc/" + std::to_string(holder) + "/root" + point; }
  // Every entry in it: name -> owner and content.
  std::map<std::string, std::string> Entries() const {
    std::map<std::string, std::string> entries;
    std::error_code code;
    for (const auto& entry : fs::directory_iterator(Path(), code)) {
      struct stat status {};
      lstat(entry.path().c_str(), &status);
      entries[entry.path().filename().string()] =
          std::to_string(status.st_uid) + ":" + ReadFile(entry.path().string());
    }
    return entries;
  }

 private:
  std::string point;
  pid_t holder = -1;
};

// Waits (at most `limit`) for an alert of `action` on `path`.
bool AlertFor(Daemon& daemon, const std::string& path, const std::string& action,
              std::chrono::milliseconds limit) {
  for (const auto end = Clock::now() + limit; Clock::now() < end;) {
    const std::optional<rapidjson::Document> alert = daemon.NextAlert(100ms);
    if (alert && Text(*alert, "file.path") == path && Text(*alert, "event.action") == action) {
      return true;
    }
  }
  return false;
}

// True when decoyd said `text` on standard error, before it was ready or
// within `limit` from now.
bool Said(Daemon& daemon, const std::string& text, std::chrono::milliseconds limit) {
  return daemon.StandardError().find(text) != std::string::npos || daemon.AwaitMessage(text, limit);
}

// Waits (at most `limit`) until decoyd has said `text` after the first
// `from` characters of what it said.
bool SaidAfter(Daemon& daemon, const std::string& text, size_t from,
               std::chrono::milliseconds limit) {
  for (const auto end = Clock::now() + limit; Clock::now() < end;) {
    if (daemon.StandardError().find(text, from) != std::string::npos) return true;
    daemon.AwaitMessage(text, 100ms);
  }
  return daemon.StandardError().find(text, from) != std::string::npos;
}

// Opens `path` for reading and closes it; true when it could.
bool Open(const std::string& path) {
  const int file = open(path.c_str(), O_RDONLY);
  if (file < 0) return false;
  close(file);
  return true;
}

// Runs `action` in a child process as `user`; true when it succeeded.
bool AsUser(const TestUser& user, const std::function<bool()>& action) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) _exit(3);
    _exit(action() ? 0 : 1);
  }
  int status = -1;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Deletes one decoy of `folder` as `user`, so that a heal is due, and
// answers its path in `deleted`.
void DeleteADecoy(const TestUser& user, const std::string& folder, std::string& deleted) {
  const std::vector<std::string> decoys = RootDeploymentTest::DecoysIn(folder);
  ASSERT_FALSE(decoys.empty()) << folder;
  deleted = decoys.front();
  ASSERT_TRUE(AsUser(user, [&deleted] { return unlink(deleted.c_str()) == 0; }));
}

void DeleteADecoy(const TestUser& user, const std::string& folder) {
  std::string deleted;
  DeleteADecoy(user, folder, deleted);
}

// `decoyd status` for the test's drive and data folder.
Finished Status(const RootDeploymentTest& test) {
  return RunToEnd({"status", "--drive-root", test.Drive(), "--data-dir", test.Data(),
                   "--profile-root", test.Users()});
}

// The lines of `text` that name something below `folder`.
std::vector<std::string> LinesNaming(const std::string& text, const std::string& folder) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(folder + "/") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// When the first user's Documents becomes a link to a ramfs of his own.
struct RamfsCase {
  const char* name;
  bool linkedWhileRunning;  // with --heal, after decoyd planted the real folder
};

void PrintTo(const RamfsCase& ramfs, std::ostream* out) {
  *out << ramfs.name;
}

class UserRamfsTest : public RootDeploymentTest, public testing::WithParamInterface<RamfsCase> {};

// Replaces the user's Documents with a link (his) to `target`.
void LinkDocuments(RootDeploymentTest& test, const TestUser& user, const std::string& target) {
  const std::string documents = test.Documents(user);
  ASSERT_EQ(rename(documents.c_str(), (documents + ".old").c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), documents.c_str()), 0);
  GiveTo(documents, user);
}

TEST_P(UserRamfsTest, DecoydKeepsRunningAndWatchingTheOthersAndLeavesTheRamfsAsTheUserHadIt) {
  std::string why;
  if (!UserNamespacesAllowed(why)) GTEST_SKIP() << "user namespaces are off here: " << why;
  const std::string point = Home(*first) + "/ramfs";
  fs::create_directories(point);
  GiveTo(point, *first);
  UserRamfs ramfs(*first, point);
  if (!ramfs.mounted) GTEST_SKIP() << "the user could not mount a ramfs in a namespace of his";
  const std::map<std::string, std::string> usersOwn = ramfs.Entries();
  ASSERT_EQ(usersOwn.size(), 1u);

  std::vector<std::string> arguments = Arguments();
  for (const char* flag : {"--heal", "--window", "1"}) arguments.push_back(flag);
  if (!GetParam().linkedWhileRunning) LinkDocuments(*this, *first, ramfs.Path());
  ASSERT_FALSE(HasFatalFailure());
  Daemon daemon(arguments);
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  if (GetParam().linkedWhileRunning) {
    ASSERT_FALSE(DecoysIn(Documents(*first)).empty());
    LinkDocuments(*this, *first, ramfs.Path());
    ASSERT_FALSE(HasFatalFailure());
  }
  EXPECT_TRUE(Said(daemon, "are removed, the other folders are watched", 10s))
      << daemon.StandardError();
  EXPECT_TRUE(Said(daemon, "removed ", 5s)) << daemon.StandardError();
  // Heals that follow find nothing more to do: no loop.
  std::this_thread::sleep_for(2500ms);
  EXPECT_NE(ProcessState(daemon.Pid()), '-') << daemon.StandardError();
  EXPECT_EQ(ramfs.Entries(), usersOwn) << daemon.StandardError();

  const std::vector<std::string> others = DecoysIn(Documents(*second));
  ASSERT_FALSE(others.empty()) << daemon.StandardError();
  daemon.AlertsWithin(200ms);
  ASSERT_TRUE(Open(others.front()));
  EXPECT_TRUE(AlertFor(daemon, others.front(), "open", 2s)) << daemon.StandardError();

  // The removed decoys are told from deleted ones, and a heal for the other
  // user's folder names the ramfs folder no more.
  const std::string unwatched = Documents(*first);
  const auto removedNotMissing = [&] {
    const Finished status = Status(*this);
    ASSERT_EQ(status.exitStatus, 0) << status.standardError;
    const std::vector<std::string> lines = LinesNaming(status.standardOutput, unwatched);
    EXPECT_FALSE(lines.empty()) << status.standardOutput;
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find("  UNWATCHED, removed "), 0u) << line;
    }
    EXPECT_NE(status.standardOutput.find(", 0 missing,"), std::string::npos)
        << status.standardOutput;
  };
  removedNotMissing();
  const size_t saidBefore = daemon.StandardError().size();
  DeleteADecoy(*second, Documents(*second));
  ASSERT_TRUE(SaidAfter(daemon, "healed: watching", saidBefore, 10s)) << daemon.StandardError();
  const std::string saidSince = daemon.StandardError().substr(saidBefore);
  EXPECT_EQ(saidSince.find(unwatched), std::string::npos) << saidSince;
  EXPECT_EQ(saidSince.find("removed "), std::string::npos) << saidSince;
  removedNotMissing();

  // The user takes the link away: the next heal plants and watches his
  // folder again.
  ASSERT_EQ(unlink(unwatched.c_str()), 0);
  ASSERT_EQ(rename((unwatched + ".old").c_str(), unwatched.c_str()), 0);
  // Decoys planted before the link went with the folder it replaced: they
  // are no longer registered.
  const std::vector<std::string> beforeReturn = DecoysIn(unwatched);
  const size_t saidBeforeReturn = daemon.StandardError().size();
  DeleteADecoy(*second, Documents(*second));
  EXPECT_TRUE(SaidAfter(daemon, "watching " + unwatched + " again", saidBeforeReturn, 10s))
      << daemon.StandardError();
  ASSERT_TRUE(SaidAfter(daemon, "healed: watching", saidBeforeReturn, 10s))
      << daemon.StandardError();
  std::vector<std::string> back;
  std::ranges::set_difference(DecoysIn(unwatched), beforeReturn, std::back_inserter(back));
  ASSERT_FALSE(back.empty()) << daemon.StandardError();
  daemon.AlertsWithin(200ms);
  ASSERT_TRUE(Open(back.front()));
  EXPECT_TRUE(AlertFor(daemon, back.front(), "open", 2s)) << daemon.StandardError();
  const Finished status = Status(*this);
  const std::vector<std::string> lines = LinesNaming(status.standardOutput, unwatched);
  EXPECT_EQ(lines.size(), back.size()) << status.standardOutput;
  for (const std::string& line : lines) EXPECT_EQ(line.find("  present "), 0u) << line;

  EXPECT_EQ(daemon.Terminate(), 0) << daemon.StandardError();
  EXPECT_EQ(ramfs.Entries(), usersOwn);
  EXPECT_TRUE(DecoysIn(Documents(*second)).empty());
  EXPECT_EQ(DecoysIn(unwatched), beforeReturn);
}

const RamfsCase kRamfsCases[] = {{"LinkedBeforeStart", false}, {"LinkedWhileRunning", true}};

INSTANTIATE_TEST_SUITE_P(Cases, UserRamfsTest, testing::ValuesIn(kRamfsCases),
                         [](const testing::TestParamInfo<RamfsCase>& test) {
                           return std::string(test.param.name);
                         });

// A user renames a fresh decoy away and back, again and again, so that
// every window brings a heal: decoyd keeps running, and the other user's
// decoys stay watched throughout.
TEST_F(RootDeploymentTest, DecoyFlipsDuringHealsStopNeitherDecoydNorTheOthersWatch) {
  std::vector<std::string> arguments = Arguments();
  // No cap: the flipper's renames, made by this test's own executable,
  // would otherwise use up the alerts its opens are counted by.
  for (const char* flag : {"--heal", "--window", "0", "--alert-cap", "0"}) {
    arguments.push_back(flag);
  }
  Daemon daemon(arguments);
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  const std::string folder = Documents(*first);
  const pid_t flipper = fork();
  if (flipper == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(first->gid) != 0 || setuid(first->uid) != 0) _exit(3);
    for (const auto end = Clock::now() + 6s; Clock::now() < end;) {
      for (const std::string& decoy : DecoysIn(folder)) {
        const std::string away = folder + "/flipped.tmp";
        if (rename(decoy.c_str(), away.c_str()) == 0) rename(away.c_str(), decoy.c_str());
      }
      std::this_thread::sleep_for(5ms);
    }
    _exit(0);
  }
  size_t opened = 0;
  size_t alerted = 0;
  for (const auto end = Clock::now() + 6s; Clock::now() < end;) {
    const std::vector<std::string> others = DecoysIn(Documents(*second));
    if (!others.empty() && Open(others.front())) {
      ++opened;
      alerted += AlertFor(daemon, others.front(), "open", 2s);
    }
    std::this_thread::sleep_for(100ms);
  }
  int status = 0;
  ASSERT_EQ(waitpid(flipper, &status, 0), flipper);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(daemon.AwaitMessage("healed: watching", 10s)) << daemon.StandardError();
  EXPECT_NE(ProcessState(daemon.Pid()), '-') << daemon.StandardError();
  EXPECT_GT(opened, 10u);
  EXPECT_EQ(alerted, opened) << "opens of the other user's decoys went unseen";
  std::this_thread::sleep_for(1500ms);
  const std::vector<std::string> others = DecoysIn(Documents(*second));
  ASSERT_FALSE(others.empty());
  daemon.AlertsWithin(200ms);
  ASSERT_TRUE(Open(others.front()));
  EXPECT_TRUE(AlertFor(daemon, others.front(), "open", 2s)) << daemon.StandardError();
  EXPECT_EQ(daemon.Terminate(), 0) << daemon.StandardError();
}

// Holds decoyd after each replanting's planting, before the new event
// source watches what was planted (DECOYD_TEST_HOLD, in test builds), until
// Release: what the test does meanwhile happens in that state, not in a
// race with decoyd.
class HeldAfterPlanting {
 public:
  explicit HeldAfterPlanting(std::string path) : fifo(std::move(path)) {
    made = mkfifo(fifo.c_str(), 0600) == 0;
    setenv("DECOYD_TEST_HOLD", fifo.c_str(), 1);
  }
  ~HeldAfterPlanting() {
    unsetenv("DECOYD_TEST_HOLD");
    unlink(fifo.c_str());
  }
  HeldAfterPlanting(const HeldAfterPlanting&) = delete;
  HeldAfterPlanting& operator=(const HeldAfterPlanting&) = delete;

  // Lets the held decoyd go on; later replantings are not held.
  bool Release() {
    const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    unlink(fifo.c_str());
    if (writer < 0) return false;
    const bool written = write(writer, "x", 1) == 1;
    close(writer);
    return written;
  }

  bool made = false;

 private:
  std::string fifo;
};

// What the other user does to a decoy a heal just planted, before decoyd
// watches it with the heal's new source.
enum class HealTouch { kOpen, kRename, kDelete };

struct HealTouchCase {
  const char* name;
  const char* source;
  HealTouch touch;
  bool newFolder;  // the folder holds no decoy before the heal: it appeared since the start
};

void PrintTo(const HealTouchCase& test, std::ostream* out) {
  *out << test.name;
}

class HealTouchTest : public RootDeploymentTest,
                      public testing::WithParamInterface<HealTouchCase> {};

// The first user deletes one of her decoys; while the heal is held after
// planting, the second user touches one of the decoys just planted in his
// folder: the touch is alerted once the heal goes on, and the folder is
// watched afterwards.
TEST_P(HealTouchTest, ATouchOfADecoyPlantedByAHealIsAlertedBeforeTheNewSourceTakesOver) {
  const HealTouchCase& test = GetParam();
  const std::string folder = Documents(*second);
  if (test.newFolder) {
    ASSERT_EQ(rename(folder.c_str(), (folder + ".away").c_str()), 0);
  }
  HeldAfterPlanting hold(root + "/hold");
  ASSERT_TRUE(hold.made);
  std::vector<std::string> arguments = Arguments();
  arguments[2] = test.source;
  // A window longer than the test: the heal a deletion or renaming of the
  // heal's decoy asks for does not come while the test looks.
  for (const char* flag : {"--heal", "--window", "30", "--alert-cap", "0"}) {
    arguments.push_back(flag);
  }
  Daemon daemon(arguments);
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  if (test.newFolder) {
    ASSERT_EQ(rename((folder + ".away").c_str(), folder.c_str()), 0);
    ASSERT_TRUE(DecoysIn(folder).empty());
  }

  const size_t saidBefore = daemon.StandardError().size();
  std::string deleted;
  DeleteADecoy(*first, Documents(*first), deleted);
  ASSERT_TRUE(SaidAfter(daemon, "test hold: replanted", saidBefore, 10s)) << daemon.StandardError();
  const std::vector<std::string> planted = DecoysIn(folder);
  ASSERT_GE(planted.size(), 2u) << daemon.StandardError();
  const std::string& decoy = planted.front();
  const char* action = "open";
  switch (test.touch) {
    case HealTouch::kOpen:
      ASSERT_TRUE(AsUser(*second, [&decoy] { return Open(decoy); }));
      break;
    case HealTouch::kRename:
      action = "rename";
      ASSERT_TRUE(AsUser(
          *second, [&decoy] { return rename(decoy.c_str(), (decoy + ".moved").c_str()) == 0; }));
      break;
    case HealTouch::kDelete:
      action = "delete";
      ASSERT_TRUE(AsUser(*second, [&decoy] { return unlink(decoy.c_str()) == 0; }));
      break;
  }
  ASSERT_TRUE(hold.Release());
  ASSERT_TRUE(SaidAfter(daemon, "healed: watching", saidBefore, 5s)) << daemon.StandardError();
  bool alerted = false;
  for (const rapidjson::Document& alert : daemon.AlertsWithin(1s)) {
    const std::string path = Text(alert, "file.path");
    alerted = alerted || (path == decoy && Text(alert, "event.action") == action);
    // The module's own removals and writing during the heal raise nothing.
    EXPECT_TRUE(path == decoy || path == deleted) << path << ": " << Text(alert, "event.action");
  }
  EXPECT_TRUE(alerted) << decoy << ": " << action << "\n" << daemon.StandardError();

  // Another of the heal's decoys there is watched now.
  ASSERT_TRUE(AsUser(*second, [&planted] { return Open(planted.back()); }));
  EXPECT_TRUE(AlertFor(daemon, planted.back(), "open", 2s)) << daemon.StandardError();
  EXPECT_EQ(daemon.Terminate(), 0) << daemon.StandardError();
}

const HealTouchCase kHealTouchCases[] = {
    {"FanotifyOpen", "fanotify", HealTouch::kOpen, false},
    {"FanotifyRename", "fanotify", HealTouch::kRename, false},
    {"FanotifyDelete", "fanotify", HealTouch::kDelete, false},
    {"FanotifyOpenInANewFolder", "fanotify", HealTouch::kOpen, true},
    {"FanotifyRenameInANewFolder", "fanotify", HealTouch::kRename, true},
    {"FanotifyDeleteInANewFolder", "fanotify", HealTouch::kDelete, true},
    {"InotifyOpen", "inotify", HealTouch::kOpen, false},
    {"InotifyRename", "inotify", HealTouch::kRename, false},
    {"InotifyDelete", "inotify", HealTouch::kDelete, false},
    {"InotifyOpenInANewFolder", "inotify", HealTouch::kOpen, true},
    {"InotifyRenameInANewFolder", "inotify", HealTouch::kRename, true},
    {"InotifyDeleteInANewFolder", "inotify", HealTouch::kDelete, true},
};

INSTANTIATE_TEST_SUITE_P(Touches, HealTouchTest, testing::ValuesIn(kHealTouchCases),
                         [](const testing::TestParamInfo<HealTouchCase>& test) {
                           return std::string(test.param.name);
                         });

// A root-owned ramfs named literally in the rules beside an ordinary
// folder, mounted in a mount namespace of decoyd's own (the machine's
// mounts stay as they are): decoyd skips it, runs, and watches the other.
TEST_F(RootDeploymentTest, ALiteralRamfsFolderIsSkippedAndTheOtherFolderWatched) {
  const std::string ramfs = Drive() + "/Shared/ramfs";
  const std::string disk = Drive() + "/Shared/disk";
  fs::create_directories(ramfs);
  fs::create_directories(disk);
  const std::string rules = root + "/literal.json";
  std::ofstream(rules) << R"({"meta": {"name": "t", "description": "t", "author": "t",
      "date": "2026-12-23", "keyid": "k9"},
      "rules": [{"meta": {"name": "shared", "description": "shared"},
        "rules": {"firstList": true, "createInFolders": [")"
                       << ramfs << R"(", ")" << disk << R"("],
                  "extensions": [".txt", ".pdf"]}}]})";
  const std::vector<std::string> launcher = {"unshare",
                                             "-m",
                                             "--propagation",
                                             "private",
                                             "sh",
                                             "-c",
                                             "mount -t ramfs none \"$0\" && exec \"$@\"",
                                             ramfs};
  Daemon daemon(launcher, {"run", "--source", "fanotify", "--rules", rules, "--drive-root", Drive(),
                           "--data-dir", Data(), "--profile-root", Users()});
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  EXPECT_TRUE(Said(daemon, "cannot watch " + ramfs, 5s)) << daemon.StandardError();
  const std::string inRamfs = "/proc/" + std::to_string(daemon.Pid()) + "/root" + ramfs;
  EXPECT_TRUE(DecoysIn(inRamfs).empty()) << "the unwatched decoys stay";
  EXPECT_TRUE(DecoysIn(ramfs).empty()) << "planted in the machine's folder under the mount";
  const std::vector<std::string> watched = DecoysIn(disk);
  ASSERT_FALSE(watched.empty()) << daemon.StandardError();
  daemon.AlertsWithin(200ms);
  ASSERT_TRUE(Open(watched.front()));
  EXPECT_TRUE(AlertFor(daemon, watched.front(), "open", 2s)) << daemon.StandardError();
  EXPECT_EQ(daemon.Terminate(), 0) << daemon.StandardError();
  EXPECT_TRUE(DecoysIn(disk).empty());
}

// A data folder that someone other than root could change.
struct DataFolderCase {
  const char* name;
  // Makes the data folder to give decoyd; answers its path.
  std::function<std::string(RootDeploymentTest&, const TestUser&)> make;
};

void PrintTo(const DataFolderCase& data, std::ostream* out) {
  *out << data.name;
}

class DataFolderTest : public RootDeploymentTest,
                       public testing::WithParamInterface<DataFolderCase> {};

const DataFolderCase kUntrustedDataFolders[] = {
    {"OwnedByAUser",
     [](RootDeploymentTest& test, const TestUser& user) {
       const std::string data = test.root + "/userdata";
       fs::create_directories(data);
       GiveTo(data, user);
       return data;
     }},
    {"GroupWritable",
     [](RootDeploymentTest& test, const TestUser&) {
       const std::string data = test.root + "/groupdata";
       fs::create_directories(data);
       chmod(data.c_str(), 0770);
       return data;
     }},
    {"BelowAFolderOfAUser",
     [](RootDeploymentTest& test, const TestUser& user) {
       const std::string above = test.root + "/users-folder";
       fs::create_directories(above + "/data");
       GiveTo(above, user);
       return above + "/data";
     }},
    {"ALinkOfAUser",
     [](RootDeploymentTest& test, const TestUser& user) {
       const std::string base = test.root;
       fs::create_directories(base + "/rootdata");
       chmod((base + "/rootdata").c_str(), 0700);
       symlink((base + "/rootdata").c_str(), (base + "/linkdata").c_str());
       GiveTo(base + "/linkdata", user);
       return base + "/linkdata";
     }},
};

TEST_P(DataFolderTest, AsRootADataFolderOthersCanChangeIsRefusedAndNothingIsPlanted) {
  const std::string data = GetParam().make(*this, *first);
  const Finished run = RunToEnd(Arguments(data), 10s);
  EXPECT_EQ(run.exitStatus, 2) << run.standardError;
  EXPECT_NE(run.standardError.find("refusing the data folder"), std::string::npos)
      << run.standardError;
  EXPECT_TRUE(DecoysIn(Documents(*first)).empty());
  EXPECT_TRUE(DecoysIn(Documents(*second)).empty());
  EXPECT_FALSE(fs::exists(Drive() + "/tolodecoyfile"));
}

INSTANTIATE_TEST_SUITE_P(Cases, DataFolderTest, testing::ValuesIn(kUntrustedDataFolders),
                         [](const testing::TestParamInfo<DataFolderCase>& test) {
                           return std::string(test.param.name);
                         });

TEST_F(RootDeploymentTest, DataFolderIsMadePrivateAndALinkAtTheTemporaryNameWritesNothing) {
  const std::string data = root + "/newdata/decoyd";
  const std::string victim = System() + "/victim.conf";
  std::ofstream(victim) << "root's own file\n";
  fs::create_directories(data + "/decoymodule");
  ASSERT_EQ(chmod(data.c_str(), 0700), 0);
  const std::string temporary = data + "/decoymodule/decoy.db.temp";
  ASSERT_EQ(symlink(victim.c_str(), temporary.c_str()), 0);
  const std::string fresh = root + "/fresh/decoyd";

  {
    Daemon daemon(Arguments(data));
    ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
    EXPECT_FALSE(DecoysIn(Documents(*first)).empty());
    EXPECT_EQ(daemon.Terminate(), 0);
  }
  EXPECT_EQ(ReadFile(victim), "root's own file\n");
  struct stat registry {};
  ASSERT_EQ(lstat((data + "/decoymodule/decoy.db").c_str(), &registry), 0);
  EXPECT_TRUE(S_ISREG(registry.st_mode));
  EXPECT_EQ(registry.st_mode & 0777, 0600u);

  // A data folder decoyd makes itself is root's alone.
  {
    Daemon daemon(Arguments(fresh));
    ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
    EXPECT_EQ(daemon.Terminate(), 0);
  }
  struct stat folder {};
  ASSERT_EQ(stat(fresh.c_str(), &folder), 0);
  EXPECT_EQ(folder.st_uid, 0u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST_F(RootDeploymentTest, StatusByAUserWhoCannotReadTheRegistrySaysSo) {
  {
    Daemon daemon(Arguments());
    ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
    EXPECT_EQ(daemon.Terminate(), 0);
  }
  const Finished status = RunToEndThrough(
      {"setpriv", "--reuid=" + std::to_string(first->uid), "--regid=" + std::to_string(first->gid),
       "--clear-groups"},
      {"status", "--drive-root", Drive(), "--data-dir", Data(), "--profile-root", Users()});
  EXPECT_NE(status.exitStatus, 0);
  EXPECT_NE(status.standardError.find("permission denied"), std::string::npos)
      << status.standardError;
}

// A FIFO at the installed rules file's name, as a user with write access to
// the drive root could leave it: decoyd must neither wait on it at start
// nor hand it to the module.
TEST(RulesFileTest, AFifoAtTheRulesFileIsRefusedWithoutWaiting) {
  Sandbox sandbox;
  ASSERT_EQ(mkfifo((sandbox.Drive() + "/.decoyRules").c_str(), 0644), 0);
  std::vector<std::string> arguments = {"run", "--source", "inotify"};
  for (const std::string& flag : sandbox.Flags()) arguments.push_back(flag);
  const auto started = Clock::now();
  const Finished run = RunToEnd(arguments, 10s);
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_EQ(run.exitStatus, 2) << run.standardError;
  EXPECT_NE(run.standardError.find("not a regular file"), std::string::npos) << run.standardError;
  EXPECT_TRUE(sandbox.DecoysInDocuments().empty());
}

}  // namespace
}  // namespace DecoydTest
