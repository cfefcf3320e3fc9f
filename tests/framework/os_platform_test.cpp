/*
 * Checks the settings of the platform (drive roots, profile root, data folder, user name), the
 * fault switch and the lookup of the current user's name. Settings and fault counters are shared
 * by the whole process, so the fixture resets the settings after its tests and the fault tests
 * disarm what they armed. A default is kept once read, hence the usual order in a test: change the
 * variables, reset, then read. Checks that depend on the user id run in a forked child, so the
 * change of user stays out of the test process.
 */
#include "qmt/fault_switch.h"
#include "qmt/platform.h"

#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
// The account name's longest length (UNLEN) lives in lmcons.h.
#include <lmcons.h>
#else
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "korvane/environment.h"

namespace {

namespace Platform = Korvane::Platform;
using Platform::FaultPoint;

// Building a std::string from null is undefined, and a null result must stay different from "" in
// the expectations.
std::string Text(const char* text) {
  return text == nullptr ? "<null>" : text;
}

// Sets (null: removes) an environment variable, as both the C runtime and
// the system read it.
void SetVariable(const char* name, const char* value) {
#if defined(_WIN32)
  // On Windows an empty value removes the variable, so "" and null come to the same there.
  _putenv_s(name, value == nullptr ? "" : value);
#else
  if (value == nullptr) {
    unsetenv(name);
  } else {
    // The 1 replaces an existing value; with 0 setenv would report success and leave the old one.
    setenv(name, value, 1);
  }
#endif
}

// Sets or removes an environment variable for one test and restores it.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* variable, const char* value) : name(variable) {
    // Copied before the change, because the pointer from getenv need not survive it.
    if (const char* previous = std::getenv(variable)) old = previous;
    SetVariable(variable, value);
  }
  // Scopes on the same variable have to end in reverse order, as locals do, or an inner value
  // would be left behind.
  ~ScopedEnvironment() { SetVariable(name.c_str(), old ? old->c_str() : nullptr); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name;
  // Without a value when the variable was not set, which is not the same as set to "".
  std::optional<std::string> old;
};

// Settings read their defaults again after a reset; every test leaves them
// reset so that the next one starts from the environment.
class PlatformSettingsTest : public testing::Test {
 protected:
  // Runs after the test body has returned, so its ScopedEnvironment locals have already put the
  // variables back.
  void TearDown() override { ResetAll(); }
  static void ResetAll() {
    for (char drive = 'A'; drive <= 'Z'; ++drive) Platform::SetDriveRoot(drive, nullptr);
    Platform::SetDataFolder(nullptr);
    Platform::SetProfileRoot(nullptr);
    Platform::SetUserName(nullptr);
  }
};

// Without a variable C: falls back to "/" and another letter to nothing; an empty variable maps
// nothing either. Letters count in both cases, other characters have no root.
TEST_F(PlatformSettingsTest, DriveRootDefaults) {
  ScopedEnvironment noC("QMT_DRIVE_C", nullptr);
  ScopedEnvironment d("QMT_DRIVE_D", "/mnt/data");
  ScopedEnvironment emptyE("QMT_DRIVE_E", "");
  // Has to follow the variables: a default read earlier would be kept and hide them.
  ResetAll();
  EXPECT_EQ(Text(Platform::DriveRoot('C')), "/");
  EXPECT_EQ(Text(Platform::DriveRoot('c')), "/");
  EXPECT_EQ(Text(Platform::DriveRoot('d')), "/mnt/data");
  EXPECT_EQ(Text(Platform::DriveRoot('E')), "<null>");
  EXPECT_EQ(Text(Platform::DriveRoot('Z')), "<null>");
  EXPECT_EQ(Text(Platform::DriveRoot('1')), "<null>");
  EXPECT_EQ(Text(Platform::DriveRoot('\0')), "<null>");
}

// The two ways to end an override differ: "" unmaps the drive, while null goes back to the
// variable.
TEST_F(PlatformSettingsTest, DriveRootFromEnvironmentAndOverrides) {
  ScopedEnvironment c("QMT_DRIVE_C", "/srv/sandbox/c");
  ResetAll();
  EXPECT_EQ(Text(Platform::DriveRoot('C')), "/srv/sandbox/c");
  Platform::SetDriveRoot('c', "/elsewhere");
  EXPECT_EQ(Text(Platform::DriveRoot('C')), "/elsewhere");
  Platform::SetDriveRoot('C', "");  // unmapped
  EXPECT_EQ(Text(Platform::DriveRoot('C')), "<null>");
  Platform::SetDriveRoot('C', nullptr);  // default again
  EXPECT_EQ(Text(Platform::DriveRoot('C')), "/srv/sandbox/c");
  Platform::SetDriveRoot('7', "/ignored");
  EXPECT_EQ(Text(Platform::DriveRoot('7')), "<null>");
}

TEST_F(PlatformSettingsTest, DefaultIsKeptUntilTheSettingIsSetAgain) {
  ScopedEnvironment root("QMT_PROFILE_ROOT", "/first");
  ResetAll();
  const char* first = Platform::ProfileRoot();
  SetVariable("QMT_PROFILE_ROOT", "/second");
  // Compares the pointers, not the texts: until a setter is called, reading again gives the same
  // memory.
  EXPECT_EQ(Platform::ProfileRoot(), first);
  EXPECT_EQ(Text(first), "/first");
  // Drops the kept default, so the next read sees /second. `first` is not used from here on, as
  // its memory may be gone.
  Platform::SetProfileRoot(nullptr);
  EXPECT_EQ(Text(Platform::ProfileRoot()), "/second");
}

TEST_F(PlatformSettingsTest, ProfileRootDefaults) {
  {
    ScopedEnvironment unset("QMT_PROFILE_ROOT", nullptr);
    ResetAll();
    EXPECT_EQ(Text(Platform::ProfileRoot()), "/home");
  }
  ScopedEnvironment set("QMT_PROFILE_ROOT", "/srv/users");
  // The read in the block above kept "/home"; without this reset the new variable would go unseen.
  Platform::SetProfileRoot(nullptr);
  EXPECT_EQ(Text(Platform::ProfileRoot()), "/srv/users");
  Platform::SetProfileRoot("/set");
  EXPECT_EQ(Text(Platform::ProfileRoot()), "/set");
}

TEST_F(PlatformSettingsTest, DataFolderFromEnvironmentVariable) {
  ScopedEnvironment data("QMT_DATA_DIR", "/srv/decoy-data");
  ResetAll();
  EXPECT_EQ(Text(Platform::DataFolder()), "/srv/decoy-data");
  Platform::SetDataFolder("/set");
  EXPECT_EQ(Text(Platform::DataFolder()), "/set");
}

#if defined(_WIN32)
// Without QMT_DATA_DIR the data folder is the machine's program data folder's
// "decoyd", for a service and a user alike.
TEST_F(PlatformSettingsTest, DataFolderUnderTheProgramDataFolder) {
  ScopedEnvironment data("QMT_DATA_DIR", nullptr);
  ScopedEnvironment programData("ProgramData", "D:\\Shared Data");
  ResetAll();
  EXPECT_EQ(Text(Platform::DataFolder()), "D:\\Shared Data\\decoyd");
}
#else
// The choice depends on the effective user id: root gets the fixed system folder even with
// XDG_DATA_HOME set.
TEST_F(PlatformSettingsTest, DataFolderOfTheSuperUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to run as root";
  ScopedEnvironment data("QMT_DATA_DIR", nullptr);
  ScopedEnvironment xdg("XDG_DATA_HOME", "/xdg");
  ResetAll();
  EXPECT_EQ(Text(Platform::DataFolder()), "/var/lib/decoyd");
}

constexpr uid_t kNobody = 65534;

// Runs `check` in a child process, as `user` when the tests run as root, and
// answers whether it answered true.
bool RunAs(uid_t user, const std::function<bool()>& check) {
  // The child has its own copy of the environment and the settings, so nothing `check` changes
  // comes back. Only the exit status does, which is why `check` answers a bool instead of using
  // gtest expectations.
  const pid_t child = fork();
  if (child == 0) {
    // Without root the child keeps the user it has. A failed switch exits with 2 and so counts as
    // false, instead of checking as the wrong user.
    if (geteuid() == 0 && seteuid(user) != 0) _exit(2);
    // _exit skips the exit handlers and does not flush the output buffers copied from the parent,
    // which would print their content twice.
    _exit(check() ? 0 : 1);
  }
  int status = 0;
  // A failed fork, a failed wait and a child killed by a signal all answer false. WEXITSTATUS
  // means something only after WIFEXITED, hence the order.
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

struct DataFolderCase {
  const char* xdgDataHome;  // null: unset
  const char* home;
  const char* expected;
};

// Needs no reset afterwards, since the setting is changed only in the child.
class UnprivilegedDataFolderTest : public testing::TestWithParam<DataFolderCase> {};

TEST_P(UnprivilegedDataFolderTest, FollowsTheUsersDataHome) {
  const DataFolderCase& c = GetParam();
  ScopedEnvironment data("QMT_DATA_DIR", nullptr);
  ScopedEnvironment xdg("XDG_DATA_HOME", c.xdgDataHome);
  ScopedEnvironment home("HOME", c.home);
  EXPECT_TRUE(RunAs(kNobody, [&c] {
    // Drops a default the parent may have kept before the fork, so the child works it out from the
    // inherited variables and its own user id.
    Platform::SetDataFolder(nullptr);
    return Text(Platform::DataFolder()) == c.expected;
  }));
}

// XDG_DATA_HOME counts only as an absolute path; unset, empty and relative values all lead to
// .local/share below HOME.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnprivilegedDataFolderTest,
    testing::Values(DataFolderCase{"/xdg/data", "/home/u", "/xdg/data/decoyd"},
                    DataFolderCase{nullptr, "/home/u", "/home/u/.local/share/decoyd"},
                    DataFolderCase{"", "/home/u", "/home/u/.local/share/decoyd"},
                    DataFolderCase{"relative/data", "/home/u", "/home/u/.local/share/decoyd"}));

#endif

TEST_F(PlatformSettingsTest, UserNameOverride) {
  EXPECT_EQ(Text(Platform::UserNameOverride()), "<null>");
  Platform::SetUserName("alice");
  EXPECT_EQ(Text(Platform::UserNameOverride()), "alice");
  Platform::SetUserName("");
  EXPECT_EQ(Text(Platform::UserNameOverride()), "<null>");
}

// Calls are counted from 1 and per point: armed with 3, two pass, the third fails and the fourth
// passes again. The kFlush call does not count for kWrite, which ends at 4.
TEST(FaultSwitchTest, OnlyTheArmedCallFails) {
  Platform::ArmFault(FaultPoint::kWrite, 3);
  EXPECT_FALSE(Platform::ShouldFail(FaultPoint::kWrite));
  EXPECT_FALSE(Platform::ShouldFail(FaultPoint::kWrite));
  EXPECT_FALSE(Platform::ShouldFail(FaultPoint::kFlush));  // another point
  EXPECT_TRUE(Platform::ShouldFail(FaultPoint::kWrite));
  EXPECT_FALSE(Platform::ShouldFail(FaultPoint::kWrite));
  EXPECT_EQ(Platform::FaultCalls(FaultPoint::kWrite), 4u);

  Platform::ArmFault(FaultPoint::kWrite, 1);  // re-arming restarts the count
  EXPECT_EQ(Platform::FaultCalls(FaultPoint::kWrite), 0u);
  EXPECT_TRUE(Platform::ShouldFail(FaultPoint::kWrite));

  Platform::ArmFault(FaultPoint::kDelete, 1);
  // Also zeroes the counters, as kWrite stood at 1. Calls are still counted while nothing is
  // armed, so kDelete reaches 1 without failing.
  Platform::DisarmFaults();
  EXPECT_EQ(Platform::FaultCalls(FaultPoint::kWrite), 0u);
  EXPECT_FALSE(Platform::ShouldFail(FaultPoint::kDelete));
  EXPECT_EQ(Platform::FaultCalls(FaultPoint::kDelete), 1u);
}

TEST(FaultSwitchTest, UnknownPointsNeverFail) {
  Platform::ArmFault(FaultPoint::kCount, 1);
  EXPECT_FALSE(Platform::ShouldFail(FaultPoint::kCount));
  EXPECT_FALSE(Platform::ShouldFail(static_cast<FaultPoint>(99)));
  EXPECT_EQ(Platform::FaultCalls(static_cast<FaultPoint>(99)), 0u);
  Platform::ArmFault(FaultPoint::kOpen, 0);  // 0 arms nothing
  EXPECT_FALSE(Platform::ShouldFail(FaultPoint::kOpen));
  Platform::DisarmFaults();
}

// Each thread has a drive of its own, D to G, so a mismatch means that settings got mixed up
// between threads. They share one fault point, where 4 * 2000 = 8000 calls must be counted with
// none lost.
TEST_F(PlatformSettingsTest, ConcurrentSettersAndCountersStayConsistent) {
  constexpr int kThreads = 4;
  constexpr uint32_t kRounds = 2000;
  Platform::DisarmFaults();
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int index = 0; index < kThreads; ++index) {
    // `index` is captured by value because the loop goes on changing it; `mismatches` outlives the
    // threads thanks to the join.
    threads.emplace_back([index, &mismatches] {
      const char drive = static_cast<char>('D' + index);
      const std::string root = "/drive/" + std::to_string(index);
      for (uint32_t round = 0; round < kRounds; ++round) {
        Platform::SetDriveRoot(drive, root.c_str());
        if (Text(Platform::DriveRoot(drive)) != root) ++mismatches;
        Platform::ShouldFail(FaultPoint::kWrite);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(Platform::FaultCalls(FaultPoint::kWrite), kThreads * kRounds);
  Platform::DisarmFaults();
}

// Inherits the reset, without which a user name set in one test would hide the account in the
// next.
class EnvironmentTest : public PlatformSettingsTest {};

TEST_F(EnvironmentTest, TheOverrideComesFirst) {
  Platform::SetUserName("mallory");
  Korvane::Utils::String name;
  ASSERT_TRUE(Korvane::OS::Environment::GetUser(name));
  EXPECT_STREQ(name.GetText(), "mallory");
}

#if defined(_WIN32)
TEST_F(EnvironmentTest, OtherwiseTheAccountOfTheProcess) {
  wchar_t account[UNLEN + 1] = {};
  DWORD size = UNLEN + 1;
  ASSERT_TRUE(GetUserNameW(account, &size));
  // One UTF-16 unit takes at most three bytes in UTF-8, so four for each is enough.
  char expected[4 * (UNLEN + 1)] = {};
  ASSERT_GT(
      WideCharToMultiByte(CP_UTF8, 0, account, -1, expected, sizeof expected, nullptr, nullptr), 0);
  ScopedEnvironment user("USERNAME", "not-the-account");
  Korvane::Utils::String name;
  ASSERT_TRUE(Korvane::OS::Environment::GetUser(name));
  EXPECT_STREQ(name.GetText(), expected);
}
#else
TEST_F(EnvironmentTest, OtherwiseTheAccountOfTheEffectiveUser) {
  const passwd* account = getpwuid(geteuid());
  ASSERT_NE(account, nullptr);
  // A wrong name in the variable shows that the account is asked first.
  ScopedEnvironment user("USER", "not-the-account");
  Korvane::Utils::String name;
  ASSERT_TRUE(Korvane::OS::Environment::GetUser(name));
  EXPECT_STREQ(name.GetText(), account->pw_name);
}

// With no account for the user id, USER is the next source. If that is unset or empty, GetUser
// answers false and leaves the string as it was.
TEST_F(EnvironmentTest, AnUnknownAccountFallsBackToTheEnvironment) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to run as root to take an unknown user id";
  constexpr uid_t kUnknown = 54321;
  if (getpwuid(kUnknown) != nullptr) GTEST_SKIP() << "user id 54321 has an account here";
  auto nameAs = [](const char* user, std::string expected) {
    ScopedEnvironment variable("USER", user);
    return RunAs(kUnknown, [expected] {
      Korvane::Utils::String name("unchanged");
      const bool known = Korvane::OS::Environment::GetUser(name);
      return (known ? std::string(name.GetText()) : "<none>") == expected &&
             (known || std::string(name.GetText()) == "unchanged");
    });
  };
  EXPECT_TRUE(nameAs("from-environment", "from-environment"));
  EXPECT_TRUE(nameAs(nullptr, "<none>"));
  EXPECT_TRUE(nameAs("", "<none>"));
}
#endif

}  // namespace
