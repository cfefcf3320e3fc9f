// The alert names the user who touched a decoy as the kernel knows her,
// whatever her environment claims: a second user (made with useradd) reads
// a decoy while decoyd watches with fanotify. Needs root; skipped otherwise.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "tests/decoyd/support/decoyd_process.h"

namespace DecoydTest {
namespace {

bool Quietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// `cat PATH -` run as `user` with an environment that claims to be root's:
// it reads the file, then waits for its standard input to end, so that it
// still runs while its alert is made.
class CatAs {
 public:
  CatAs(const TestUser& user, const std::string& path) {
    int input[2];
    if (pipe(input) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(input[0], 0);
      close(input[0]);
      close(input[1]);
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 1);
      const char* environment[] = {"USER=root", "LOGNAME=root", "HOME=/root", "UID=0", nullptr};
      if (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0) {
        _exit(126);
      }
      execle("/bin/cat", "cat", path.c_str(), "-", static_cast<char*>(nullptr), environment);
      _exit(127);
    }
    close(input[0]);
    feed = input[1];
  }
  // Ends its input; true when cat read the file and ended well.
  bool Finish() {
    if (feed >= 0) close(feed);
    feed = -1;
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid) return false;
    pid = -1;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  ~CatAs() { Finish(); }
  CatAs(const CatAs&) = delete;
  CatAs& operator=(const CatAs&) = delete;

  pid_t pid = -1;

 private:
  int feed = -1;
};

// A second user, and decoyd watching the sandbox's decoys with fanotify.
class AlertToucher : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "making a second user and using fanotify need root";
    if (!FanotifyAvailable()) GTEST_SKIP() << "fanotify is not available here";
    if (!Quietly("command -v useradd")) GTEST_SKIP() << "useradd is not installed";
    user = std::make_unique<TestUser>("dq17a");
    ASSERT_TRUE(user->made) << "useradd failed";
    sandbox = std::make_unique<Sandbox>();
    // She may walk to the decoys; the folders stay root's.
    ASSERT_EQ(chmod(sandbox->Root().c_str(), 0755), 0);
    daemon = std::make_unique<Daemon>(sandbox->RunArguments("fanotify", sandbox->WriteRules()));
    ASSERT_TRUE(daemon->Ready()) << daemon->StandardError();
    const std::vector<std::string> decoys = sandbox->DecoysInDocuments();
    ASSERT_FALSE(decoys.empty());
    decoy = decoys.front();
  }
  void TearDown() override {
    if (daemon) {
      EXPECT_EQ(daemon->Terminate(), 0) << daemon->StandardError();
    }
  }

  // The alert of the open of the decoy by `pid`, among those that come
  // within 1.5 s.
  std::optional<rapidjson::Document> OpenBy(pid_t pid) {
    std::optional<rapidjson::Document> found;
    for (auto& alert : daemon->AlertsWithin(1500ms)) {
      if (!found && Number(alert, "process.pid") == pid && Text(alert, "event.action") == "open") {
        found = std::move(alert);
      }
    }
    return found;
  }

  std::unique_ptr<TestUser> user;
  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<Daemon> daemon;
  std::string decoy;
};

TEST_F(AlertToucher, ATestUsersTouchNamesHerAndHerProcess) {
  CatAs cat(*user, decoy);
  ASSERT_GT(cat.pid, 0);
  const std::optional<rapidjson::Document> alert = OpenBy(cat.pid);
  const pid_t toucher = cat.pid;
  ASSERT_TRUE(cat.Finish()) << "the second user could not read " << decoy;
  ASSERT_TRUE(alert.has_value()) << "no alert for the open by pid " << toucher;
  EXPECT_EQ(Text(*alert, "user.name"), user->name);
  EXPECT_EQ(Text(*alert, "user.id"), std::to_string(user->uid));
  EXPECT_EQ(Text(*alert, "process.name"), "cat");
  EXPECT_EQ(Text(*alert, "process.executable"), std::filesystem::canonical("/bin/cat").string());
  EXPECT_EQ(Text(*alert, "process.args"), "cat," + decoy + ",-");
  EXPECT_EQ(Number(*alert, "process.args_count"), 3);
  EXPECT_EQ(Number(*alert, "process.parent.pid"), getpid());
  EXPECT_EQ(Text(*alert, "file.path"), decoy);
}

// A process that reads a decoy and ends at once: its open waited for
// decoyd's answer, so it is named all the same.
TEST_F(AlertToucher, AProcessThatEndsAtOnceIsNamedAllTheSame) {
  pid_t toucher = -1;
  {
    CatAs cat(*user, decoy);
    toucher = cat.pid;
    ASSERT_TRUE(cat.Finish()) << "the second user could not read " << decoy;
  }
  const std::optional<rapidjson::Document> alert = OpenBy(toucher);
  ASSERT_TRUE(alert.has_value()) << "no alert for the open by pid " << toucher;
  EXPECT_EQ(Text(*alert, "user.name"), user->name);
  EXPECT_EQ(Text(*alert, "process.name"), "cat");
  EXPECT_EQ(Number(*alert, "process.parent.pid"), getpid());
}

}  // namespace
}  // namespace DecoydTest
