// What the file layer may do in a folder, and as whom: only regular files
// are opened and never waited on, a file's name is compared exactly, a
// failed open keeps its error code whatever the log callback does, and, run
// as root, every operation in a user's folder has that user's identity.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "korvane/file.h"
#include "korvane/file_system.h"
#include "korvane/folder.h"
#include "korvane/path.h"
#include "qmt/log.h"
#include "tests/framework/os_sandbox.h"

namespace {

using Korvane::OS::File;
using Korvane::OS::FileSystem;
using Korvane::OS::Folder;
using OsTest::EntryExists;
using OsTest::ReadWhole;

class OpenTest : public testing::Test {
 protected:
  OsTest::Sandbox sandbox;
};

// Something other than a regular file at the rules file's path.
struct NotAFile {
  const char* name;
  std::function<void(const std::string& path)> make;
  int error;          // opened by path
  int errorInFolder;  // opened by name in its folder, which follows no link
};

void PrintTo(const NotAFile& entry, std::ostream* out) {
  *out << entry.name;
}

const NotAFile kNotFiles[] = {
    {"Fifo", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }, EINVAL,
     EINVAL},
    {"Folder", [](const std::string& path) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }, EISDIR,
     EISDIR},
    {"LinkToADevice",
     [](const std::string& path) { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); }, EINVAL,
     ELOOP},
};

class NotAFileTest : public OpenTest, public testing::WithParamInterface<NotAFile> {};

TEST_P(NotAFileTest, OpenReadRefusesItWithoutWaiting) {
  GetParam().make(sandbox.InDrive(".decoyRules"));
  File file;
  // A FIFO with no writer would hold a blocking open forever.
  EXPECT_FALSE(file.OpenRead("C:\\.decoyRules", false));
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(file.LastError(), GetParam().error);
  Folder folder;
  ASSERT_TRUE(folder.Open("C:\\", false));
  EXPECT_FALSE(folder.OpenFileRead(".decoyRules", file));
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(file.LastError(), GetParam().errorInFolder);
}

INSTANTIATE_TEST_SUITE_P(Entries, NotAFileTest, testing::ValuesIn(kNotFiles),
                         [](const testing::TestParamInfo<NotAFile>& test) {
                           return std::string(test.param.name);
                         });

TEST_F(OpenTest, AFilesNameIsComparedExactlyAndItsFoldersWhateverTheirCase) {
  sandbox.WriteFile("c/Users/alice/Documents/REPORT.TXT", "the user's");
  File file;
  EXPECT_FALSE(file.OpenRead("c:\\users\\alice\\documents\\report.txt", false));
  EXPECT_EQ(file.LastError(), ENOENT);
  EXPECT_FALSE(FileSystem::FileExists("c:\\users\\alice\\documents\\report.txt", false));
  EXPECT_TRUE(FileSystem::FileExists("c:\\users\\alice\\documents\\REPORT.TXT", false));

  // A decoy of the lower-case name is a file of its own beside the user's.
  ASSERT_TRUE(file.CreateNew("c:\\users\\alice\\documents\\report.txt", false));
  ASSERT_TRUE(file.Write("decoy", 5, nullptr));
  file.Close();
  EXPECT_TRUE(FileSystem::DeleteFile("c:\\users\\alice\\documents\\report.txt", false));
  EXPECT_EQ(ReadWhole(sandbox.InDrive("Users/alice/Documents/REPORT.TXT")), "the user's");
  EXPECT_FALSE(EntryExists(sandbox.InDrive("Users/alice/Documents/report.txt")));

  Korvane::Utils::String native;
  ASSERT_TRUE(
      Korvane::OS::Path::ToNativePath("c:\\users\\alice\\documents\\report.txt", native, true));
  EXPECT_EQ(std::string(native.GetText()), sandbox.InDrive("Users/alice/Documents/report.txt"));
  ASSERT_TRUE(Korvane::OS::Path::ToNativePath("c:\\users\\alice\\documents", native));
  EXPECT_EQ(std::string(native.GetText()), sandbox.InDrive("Users/alice/Documents"));
}

void ClobberErrno(const Korvane::Log::Record*) {
  // What any libc call in a host's callback may do.
  errno = ENOENT;
}

TEST_F(OpenTest, AFailedOpenKeepsItsErrorWhateverTheLogCallbackDoes) {
  sandbox.WriteFile("c/taken.txt", "another program's file");
  Korvane::Log::fnLogCallback = ClobberErrno;
  File file;
  const bool created = file.CreateNew("C:\\taken.txt", false);
  const int error = file.LastError();
  Korvane::Log::fnLogCallback = nullptr;
  EXPECT_FALSE(created);
  EXPECT_EQ(error, EEXIST);
  EXPECT_EQ(ReadWhole(sandbox.InDrive("taken.txt")), "another program's file");

  ASSERT_TRUE(file.CreateNew("C:\\fresh.txt", false));
  EXPECT_EQ(file.LastError(), 0);
}

// Run as root: a folder owned by a user (an id no account needs to hold)
// and a root-owned "system" folder beside it.
class IdentityTest : public OpenTest {
 protected:
  static constexpr uid_t kUser = 47012;
  static constexpr gid_t kGroup = 47013;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "switching identity needs root";
    ASSERT_EQ(chmod(sandbox.Base().c_str(), 0755), 0);
    home = sandbox.Folder("c/Users/user");
    ASSERT_EQ(chown(home.c_str(), kUser, kGroup), 0);
    system = sandbox.Folder("c/System");
    sandbox.WriteFile("c/System/settings.conf", "system");
  }
  void TearDown() override {
    // Nothing of the thread's identity is left switched.
    EXPECT_EQ(setfsuid(static_cast<uid_t>(-1)), 0);
    EXPECT_EQ(setfsgid(static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(Groups(), rootGroups);
  }

  void LinkInHome(const std::string& name, const std::string& target) {
    const std::string link = home + "/" + name;
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), kUser, kGroup), 0);
  }

  static std::vector<gid_t> Groups() {
    gid_t groups[64];
    const int count = getgroups(64, groups);
    return std::vector<gid_t>(groups, groups + std::max(count, 0));
  }

  std::string home;
  std::string system;
  std::vector<gid_t> rootGroups = Groups();
};

TEST_F(IdentityTest, ADecoyInAUsersFolderIsHersAndWrittenAsHer) {
  File file;
  ASSERT_TRUE(file.CreateNew("c:\\users\\user\\decoy.txt", false));
  ASSERT_TRUE(file.Write("content", 7, nullptr));
  ASSERT_TRUE(file.Resize(4096));
  ASSERT_TRUE(file.Close());
  struct stat status {};
  ASSERT_EQ(stat((home + "/decoy.txt").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, kUser);
  EXPECT_EQ(status.st_gid, kGroup);
  EXPECT_EQ(status.st_size, 4096);
  EXPECT_TRUE(FileSystem::DeleteFile("c:\\users\\user\\decoy.txt", false));
  EXPECT_FALSE(EntryExists(home + "/decoy.txt"));

  // In root's own folders root stays itself.
  ASSERT_TRUE(file.CreateNew("c:\\system\\root.txt", false));
  file.Close();
  ASSERT_EQ(stat((system + "/root.txt").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 0u);
}

TEST_F(IdentityTest, ALinkOfTheUserLeadsOnlyWhereSheCouldGo) {
  LinkInHome("Documents", system);
  File file;
  EXPECT_FALSE(file.CreateNew("c:\\users\\user\\documents\\decoy.txt", false));
  EXPECT_EQ(file.LastError(), EACCES);
  EXPECT_FALSE(EntryExists(system + "/decoy.txt"));

  // A folder swapped for a link between planting and removal: root's file
  // of the decoy's name stays.
  EXPECT_FALSE(FileSystem::DeleteFile("c:\\users\\user\\documents\\settings.conf", false));
  EXPECT_EQ(ReadWhole(system + "/settings.conf"), "system");

  // A link at the final component of her folder is not followed, even to a
  // file she could read.
  LinkInHome("user-dirs.dirs", system + "/settings.conf");
  EXPECT_FALSE(file.OpenRead("c:\\users\\user\\user-dirs.dirs", false));
  EXPECT_EQ(file.LastError(), ELOOP);
}

TEST_F(IdentityTest, ARootLinkToAUsersFolderActsAsThatUser) {
  ASSERT_EQ(symlink(home.c_str(), (sandbox.Drive() + "/home").c_str()), 0);
  File file;
  ASSERT_TRUE(file.CreateNew("c:\\home\\decoy.txt", false));
  file.Close();
  struct stat status {};
  ASSERT_EQ(stat((home + "/decoy.txt").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, kUser);
}

TEST_F(IdentityTest, TheUsersUserDirsNamesNoFolderOutsideHerReach) {
  sandbox.Folder("c/Users/user/.config");
  sandbox.WriteFile("c/Users/user/.config/user-dirs.dirs",
                    "XDG_DOCUMENTS_DIR=\"" + system +
                        "\"\nXDG_DESKTOP_DIR=\"$HOME/../..\"\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n");
  const auto expand = [](const char* pattern) {
    std::vector<std::string> folders;
    Korvane::OS::Path::EnumerateExpandedEnvironmentVariable(
        pattern,
        [](const Korvane::Utils::String&, const Korvane::Utils::String& expanded, void* context) {
          static_cast<std::vector<std::string>*>(context)->push_back(expanded.GetText());
          return true;
        },
        &folders);
    return folders;
  };
  EXPECT_EQ(expand("%DOCUMENTS%"), std::vector<std::string>{"C:\\Users\\user\\Documents"});
  EXPECT_EQ(expand("%DESKTOP%"), std::vector<std::string>{"C:\\Users\\user\\Desktop"});
  EXPECT_EQ(expand("%PICTURES%"), std::vector<std::string>{"C:\\Users\\user\\Bilder"});
}

// Run as root: who may name a folder in a profile's user-dirs.dirs. A
// shared profile folder owned by root and open to all (mode 1777) holds a
// user-dirs.dirs that the user wrote, naming root's folders; the user's own
// profile names another user's folder and one of her own outside her home.
TEST_F(IdentityTest, OnlyTheProfilesOwnerPicksFoldersAndOnlyHerOwn) {
  static constexpr uid_t kOther = 47014;
  const std::string shared = sandbox.Folder("c/Users/shared");
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  sandbox.Folder("c/System/sudoers.d");
  const std::string others = sandbox.Folder("c/Srv/other");
  ASSERT_EQ(chown(others.c_str(), kOther, kOther), 0);
  const std::string hers = sandbox.Folder("c/Srv/hers");
  ASSERT_EQ(chown(hers.c_str(), kUser, kGroup), 0);
  const auto userDirs = [](const std::string& documents, const std::string& desktop) {
    return "XDG_DOCUMENTS_DIR=\"" + documents + "\"\nXDG_DESKTOP_DIR=\"" + desktop +
           "\"\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n";
  };
  for (const std::string& profile : {shared, home}) {
    const std::string config = profile + "/.config";
    ASSERT_EQ(mkdir(config.c_str(), 0755), 0);
    ASSERT_EQ(chown(config.c_str(), kUser, kGroup), 0);
  }
  sandbox.WriteFile("c/Users/shared/.config/user-dirs.dirs",
                    userDirs(system, system + "/sudoers.d"));
  sandbox.WriteFile("c/Users/user/.config/user-dirs.dirs", userDirs(others, hers + "/Desk"));
  ASSERT_EQ(chown((shared + "/.config/user-dirs.dirs").c_str(), kUser, kGroup), 0);

  const auto expand = [](const char* pattern) {
    std::vector<std::string> folders;
    Korvane::OS::Path::EnumerateExpandedEnvironmentVariable(
        pattern,
        [](const Korvane::Utils::String&, const Korvane::Utils::String& expanded, void* context) {
          static_cast<std::vector<std::string>*>(context)->push_back(expanded.GetText());
          return true;
        },
        &folders);
    return folders;
  };
  using Folders = std::vector<std::string>;
  // The shared profile keeps the usual folders: nothing in root's.
  EXPECT_EQ(expand("%DOCUMENTS%"),
            (Folders{"C:\\Users\\shared\\Documents", "C:\\Users\\user\\Documents"}));
  EXPECT_EQ(expand("%DESKTOP%"), (Folders{"C:\\Users\\shared\\Desktop", "C:\\Srv\\hers\\Desk"}));
  EXPECT_EQ(expand("%PICTURES%"),
            (Folders{"C:\\Users\\shared\\Pictures", "C:\\Users\\user\\Bilder"}));
}

TEST_F(IdentityTest, AFolderOpenedOnceActsInsideItAsItsOwnerWithOneIdentity) {
  sandbox.Folder("c/Users/user/Documents");
  ASSERT_EQ(chown((home + "/Documents").c_str(), kUser, kGroup), 0);
  Folder folder;
  // Its folders are looked up whatever their case, as a file's are.
  ASSERT_TRUE(folder.Open("c:\\USERS\\user\\documents", false));
  uid_t uidInside = 0;
  uid_t uidOfRootWork = kUser;
  ASSERT_TRUE(folder.AsOwner([&] {
    uidInside = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
    File decoy;
    ASSERT_TRUE(folder.CreateNewFile("decoy.txt", decoy));
    ASSERT_TRUE(decoy.Write("content", 7, nullptr));
    ASSERT_TRUE(decoy.Resize(100000));
    ASSERT_TRUE(decoy.Close());
    EXPECT_TRUE(folder.FileExists("decoy.txt"));
    File reread;
    ASSERT_TRUE(folder.OpenFileRead("decoy.txt", reread));
    char text[8] = {};
    uint64_t got = 0;
    EXPECT_TRUE(reread.Read(text, 7, &got));
    EXPECT_STREQ(text, "content");
    EXPECT_FALSE(folder.OpenFileRead("missing.txt", reread));
    EXPECT_EQ(reread.LastError(), ENOENT);
    // Work in root's own folders inside the batch is root's.
    File rootFile;
    ASSERT_TRUE(rootFile.CreateNew("c:\\system\\root.txt", false));
    ASSERT_TRUE(rootFile.Close());
    uidOfRootWork = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
  }));
  EXPECT_EQ(uidInside, kUser);
  EXPECT_EQ(uidOfRootWork, kUser) << "the root file's scope gave the batch's identity back";
  struct stat status {};
  ASSERT_EQ(stat((home + "/Documents/decoy.txt").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, kUser);
  EXPECT_EQ(status.st_gid, kGroup);
  EXPECT_EQ(status.st_size, 100000);
  ASSERT_EQ(stat((system + "/root.txt").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 0u);

  // Names are taken exactly: the decoy's is lower-case.
  EXPECT_FALSE(folder.FileExists("DECOY.TXT"));
  Korvane::OS::FileIdentity decoy;
  ASSERT_TRUE(folder.GetIdentity("decoy.txt", decoy));
  EXPECT_EQ(folder.DeleteFileIfIdentical("DECOY.TXT", decoy),
            FileSystem::ConditionalDelete::kMissing);
  Korvane::OS::FileIdentity resized = decoy;
  resized.size = 7;
  EXPECT_EQ(folder.DeleteFileIfIdentical("decoy.txt", resized),
            FileSystem::ConditionalDelete::kDifferent);
  EXPECT_EQ(folder.DeleteFileIfIdentical("decoy.txt", decoy),
            FileSystem::ConditionalDelete::kDeleted);
  EXPECT_FALSE(EntryExists(home + "/Documents/decoy.txt"));
  ASSERT_TRUE(File().CreateNew("c:\\users\\user\\documents\\decoy.txt", false));
  EXPECT_TRUE(folder.DeleteFile("decoy.txt"));
  EXPECT_FALSE(EntryExists(home + "/Documents/decoy.txt"));
  EXPECT_TRUE(folder.DeleteFile("decoy.txt")) << "nothing there afterwards";
}

TEST_F(IdentityTest, AFolderOpenedOnceFollowsNoLinkAtANameAndLeadsOnlyWhereSheCouldGo) {
  LinkInHome("decoy.txt", system + "/settings.conf");
  Folder folder;
  ASSERT_TRUE(folder.Open("c:\\users\\user", false));
  File file;
  EXPECT_TRUE(folder.FileExists("decoy.txt")) << "a link counts";
  EXPECT_FALSE(folder.CreateNewFile("decoy.txt", file));
  EXPECT_EQ(file.LastError(), EEXIST);
  EXPECT_FALSE(folder.CreateNewFile("../escape.txt", file));
  EXPECT_FALSE(folder.OpenFileRead("decoy.txt", file));
  EXPECT_EQ(file.LastError(), ELOOP);
  Korvane::OS::FileIdentity settings;
  ASSERT_TRUE(FileSystem::GetIdentity((system + "/settings.conf").c_str(), settings, true));
  EXPECT_EQ(folder.DeleteFileIfIdentical("decoy.txt", settings),
            FileSystem::ConditionalDelete::kDifferent)
      << "a link is not the file it leads to";
  EXPECT_EQ(ReadWhole(system + "/settings.conf"), "system");

  // Her link to the system folder opens as hers: nothing can be made there.
  LinkInHome("Documents", system);
  Folder linked;
  ASSERT_TRUE(linked.Open("c:\\users\\user\\documents", false));
  EXPECT_FALSE(linked.CreateNewFile("decoy.txt", file));
  EXPECT_EQ(file.LastError(), EACCES);
  EXPECT_FALSE(linked.DeleteFile("settings.conf"));
  EXPECT_EQ(linked.DeleteFileIfIdentical("settings.conf", settings),
            FileSystem::ConditionalDelete::kFailed);
  EXPECT_EQ(ReadWhole(system + "/settings.conf"), "system");
  EXPECT_FALSE(EntryExists(system + "/decoy.txt"));
}

TEST_F(IdentityTest, AFolderOpenedInsideItsParentIsReachedAndControlledAsOpenReachesIt) {
  sandbox.Folder("c/Users/user/Documents");
  ASSERT_EQ(chown((home + "/Documents").c_str(), kUser, kGroup), 0);
  LinkInHome("Elsewhere", system);
  Folder users;
  ASSERT_TRUE(users.Open("c:\\users", false));
  Folder profile;
  // Inside root's folder the entry's owner controls it.
  ASSERT_TRUE(profile.OpenIn(users, "USER"));
  struct Case {
    const char* name;
    int createError;  // 0: the decoy is created, as hers
  };
  const Case cases[] = {
      {"documents", 0},       // her folder, whatever the case of its name
      {"elsewhere", EACCES},  // her link leads only where she could go
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Folder folder;
    ASSERT_TRUE(folder.OpenIn(profile, test.name));
    File decoy;
    uid_t uidInside = 0;
    ASSERT_TRUE(folder.AsOwner([&] {
      uidInside = static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1)));
      EXPECT_EQ(folder.CreateNewFile("decoy.txt", decoy), test.createError == 0);
    }));
    EXPECT_EQ(uidInside, kUser);
    if (test.createError != 0) {
      EXPECT_EQ(decoy.LastError(), test.createError);
      continue;
    }
    ASSERT_TRUE(decoy.Close());
    struct stat status {};
    ASSERT_EQ(stat((home + "/Documents/decoy.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, kUser);
  }
  EXPECT_FALSE(EntryExists(system + "/decoy.txt"));

  Folder refused;
  EXPECT_FALSE(refused.OpenIn(profile, "missing"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(refused.OpenIn(profile, ".."));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(refused.OpenIn(Folder(), "documents"));
  EXPECT_EQ(errno, EINVAL);
}

}  // namespace
