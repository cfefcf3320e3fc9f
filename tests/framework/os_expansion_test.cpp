/*
 * Checks how placeholders such as %USER% or %DOCUMENTS% expand into one path per user profile. The
 * fixture builds a small drive C with the profiles alice and bob in a sandbox folder, and Expand
 * collects what the enumeration hands to its callback. Tests then write a user-dirs.dirs file,
 * move the profile root or map another drive, and compare the resulting paths. Some expectations
 * depend on whether the tests run as root, since only then do the profiles have different owners.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include "korvane/expansion_memo.h"
#include "korvane/path.h"
#include "qmt/platform.h"
#include "tests/framework/os_sandbox.h"

namespace {

using Korvane::OS::Path;
using Korvane::Utils::String;

// Receives the callback's results through its context pointer; stopAfter makes the callback end
// the enumeration early.
struct Collected {
  std::vector<std::string> expanded;
  std::vector<std::string> patterns;
  size_t stopAfter = 0;  // 0: never stop
};

bool Collect(const String& pattern, const String& expanded, void* context) {
  auto* collected = static_cast<Collected*>(context);
  collected->patterns.emplace_back(pattern.GetText());
  collected->expanded.emplace_back(expanded.GetText());
  // The new entry is already counted: with stopAfter 1 the first call compares 1 < 1 and answers
  // false.
  return collected->stopAfter == 0 || collected->expanded.size() < collected->stopAfter;
}

class ExpansionTest : public testing::Test {
 protected:
  // Run as root, the profiles belong to two users (ids no account needs to
  // hold), as in /home; otherwise everything is the test's user's.
  static constexpr uid_t kAlice = 47021;
  static constexpr uid_t kBob = 47022;

  void SetUp() override {
    // Bob is created first, so the expected order cannot come from creation order. The hidden
    // folder and the plain file must not be taken for profiles.
    OwnedBy(sandbox.Folder("c/Users/bob"), kBob);
    OwnedBy(sandbox.Folder("c/Users/alice"), kAlice);
    sandbox.Folder("c/Users/.cache");
    sandbox.WriteFile("c/Users/readme.txt", "not a profile");
  }

  static void OwnedBy(const std::string& path, uid_t user) {
    // Giving a file to another user needs root; otherwise the owner stays the user running the
    // test.
    if (geteuid() == 0) {
      ASSERT_EQ(chown(path.c_str(), user, user), 0) << path;
    }
  }

  std::vector<std::string> Expand(const char* pattern) {
    Collected collected;
    EXPECT_TRUE(Path::EnumerateExpandedEnvironmentVariable(pattern, Collect, &collected));
    // The callback must get the pattern as it was passed in, not a partly expanded one.
    for (const std::string& seen : collected.patterns) EXPECT_EQ(seen, pattern);
    return collected.expanded;
  }

  using Folders = std::vector<std::string>;
  OsTest::Sandbox sandbox;
};

TEST_F(ExpansionTest, EachProfileInByteOrderWithEnglishDefaults) {
  EXPECT_EQ(Expand("%USER%"), (Folders{"C:\\Users\\alice", "C:\\Users\\bob"}));
  EXPECT_EQ(Expand("%DOCUMENTS%"),
            (Folders{"C:\\Users\\alice\\Documents", "C:\\Users\\bob\\Documents"}));
  EXPECT_EQ(Expand("%DOWNLOADS%"),
            (Folders{"C:\\Users\\alice\\Downloads", "C:\\Users\\bob\\Downloads"}));
  EXPECT_EQ(Expand("%DESKTOP%"), (Folders{"C:\\Users\\alice\\Desktop", "C:\\Users\\bob\\Desktop"}));
  EXPECT_EQ(Expand("%PICTURES%"),
            (Folders{"C:\\Users\\alice\\Pictures", "C:\\Users\\bob\\Pictures"}));
  EXPECT_EQ(Expand("%APPDATA%"), (Folders{"C:\\Users\\alice\\.config", "C:\\Users\\bob\\.config"}));
}

TEST_F(ExpansionTest, UserDirsFileNamesTheFolders) {
  // Alice's folder outside her home.
  OwnedBy(sandbox.Folder("c/Shared"), kAlice);
  // Covers a comment line, leading blanks, $HOME alone, and an absolute path with escaped quotes.
  // Bob has no such file and keeps the default names.
  sandbox.WriteFile("c/Users/alice/.config/user-dirs.dirs",
                    "# written by the desktop\n"
                    "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                    "  XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
                    "XDG_DOWNLOAD_DIR=\"$HOME\"\n"
                    "XDG_PICTURES_DIR=\"" +
                        sandbox.Drive() + "/Shared/Bilder \\\"2024\\\"\"\n");
  EXPECT_EQ(Expand("%DOCUMENTS%"),
            (Folders{"C:\\Users\\alice\\Dokumente", "C:\\Users\\bob\\Documents"}));
  EXPECT_EQ(Expand("%DESKTOP%")[0], "C:\\Users\\alice\\Schreibtisch");
  EXPECT_EQ(Expand("%DOWNLOADS%")[0], "C:\\Users\\alice");
  // The host path lies below the sandbox's drive folder and so becomes a C: path; the backslashes
  // before the quotes are dropped.
  EXPECT_EQ(Expand("%PICTURES%")[0], "C:\\Shared\\Bilder \"2024\"");
}

TEST_F(ExpansionTest, AMemoReadsEachProfileOnceAndAReplacedProfileAgain) {
  const std::string userDirs = "c/Users/alice/.config/user-dirs.dirs";
  sandbox.WriteFile(userDirs, "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  {
    // Remembers what was read for as long as it lives, so the block decides when the file is read
    // again.
    const Korvane::OS::ExpansionMemo memo;
    EXPECT_EQ(Expand("%DOCUMENTS%")[0], "C:\\Users\\alice\\Dokumente");
    // Within one planting the profile's file is not read again.
    sandbox.WriteFile(userDirs, "XDG_DOCUMENTS_DIR=\"$HOME/Papiere\"\n");
    EXPECT_EQ(Expand("%DOCUMENTS%")[0], "C:\\Users\\alice\\Dokumente");
    EXPECT_EQ(Expand("%DESKTOP%")[0], "C:\\Users\\alice\\Desktop");
    // A profile folder put in the place of the old one is another profile.
    const std::string home = sandbox.Drive() + "/Users/alice";
    // The old folder stays beside the new one as alice.old, which sorts after alice, so index 0 is
    // still the new profile.
    ASSERT_EQ(rename(home.c_str(), (home + ".old").c_str()), 0);
    OwnedBy(sandbox.Folder("c/Users/alice"), kAlice);
    sandbox.WriteFile(userDirs, "XDG_DOCUMENTS_DIR=\"$HOME/Belege\"\n");
    EXPECT_EQ(Expand("%DOCUMENTS%")[0], "C:\\Users\\alice\\Belege");
    // Written while the memo is alive, so that the expansion after the block proves the memory has
    // ended with it.
    sandbox.WriteFile(userDirs, "XDG_DOCUMENTS_DIR=\"$HOME/Papiere\"\n");
  }
  // The next planting reads it again.
  EXPECT_EQ(Expand("%DOCUMENTS%")[0], "C:\\Users\\alice\\Papiere");
}

// The user folders beyond the first four: each placeholder, its key in
// user-dirs.dirs and its usual name.
struct XdgFolder {
  const char* placeholder;
  // Kept apart from the placeholder because it does not always follow from it: %PUBLIC% goes with
  // XDG_PUBLICSHARE_DIR.
  const char* key;
  const char* usual;
};

// GoogleTest finds this by argument-dependent lookup and names the parameter in its output instead
// of dumping its bytes.
void PrintTo(const XdgFolder& folder, std::ostream* out) {
  *out << folder.placeholder;
}

const XdgFolder kMoreXdgFolders[] = {
    {"%MUSIC%", "XDG_MUSIC_DIR", "Music"},
    {"%VIDEOS%", "XDG_VIDEOS_DIR", "Videos"},
    {"%TEMPLATES%", "XDG_TEMPLATES_DIR", "Templates"},
    {"%PUBLIC%", "XDG_PUBLICSHARE_DIR", "Public"},
};

class XdgFolderTest : public ExpansionTest, public testing::WithParamInterface<XdgFolder> {};

TEST_P(XdgFolderTest, UsualNameElseUserDirsWhenTheOwnersOwn) {
  const XdgFolder& folder = GetParam();
  const std::string usual = folder.usual;
  EXPECT_EQ(Expand(folder.placeholder),
            (Folders{"C:\\Users\\alice\\" + usual, "C:\\Users\\bob\\" + usual}));
  // Alice names a folder in her home; Bob names root's folder, which is
  // not his to pick when the expansion runs as root.
  const std::string rootsFolder = sandbox.Folder("c/Srv/root");
  const std::string key = folder.key;
  // The line for another key comes first, so the search has to go past it; the folder name
  // contains a blank.
  sandbox.WriteFile(
      "c/Users/alice/.config/user-dirs.dirs",
      "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n" + key + "=\"$HOME/Eigene " + usual + "\"\n");
  sandbox.WriteFile("c/Users/bob/.config/user-dirs.dirs", key + "=\"" + rootsFolder + "\"\n");
  const Folders expanded = Expand(folder.placeholder);
  ASSERT_EQ(expanded.size(), 2u);
  EXPECT_EQ(expanded[0], "C:\\Users\\alice\\Eigene " + usual);
  // Without root, the test's user owns both the profile and the folder, so Bob's choice counts. As
  // root the owners differ and the usual name is used.
  EXPECT_EQ(expanded[1], geteuid() == 0 ? "C:\\Users\\bob\\" + usual : "C:\\Srv\\root");
  // Letter case is ignored; text around the placeholder is kept.
  std::string lower = folder.placeholder;
  // The cast matters because tolower is undefined for negative char values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(Expand((lower + "\\x").c_str())[0], "C:\\Users\\alice\\Eigene " + usual + "\\x");
}

INSTANTIATE_TEST_SUITE_P(Placeholders, XdgFolderTest, testing::ValuesIn(kMoreXdgFolders),
                         [](const testing::TestParamInfo<XdgFolder>& test) {
                           // Test names may not contain percent signs, so the usual folder name is
                           // used instead of the placeholder.
                           return std::string(test.param.usual);
                         });

TEST_F(ExpansionTest, MalformedUserDirsLinesFallBackToDefaults) {
  // Each line is wrong in one way: no quotes, a longer key, a relative path, $HOME running on into
  // a longer name, no closing quote. If one were accepted, its folder would replace the default.
  sandbox.WriteFile("c/Users/alice/.config/user-dirs.dirs",
                    "XDG_DOCUMENTS_DIR=$HOME/Unquoted\n"
                    "XDG_DOCUMENTS_DIRX=\"$HOME/OtherKey\"\n"
                    "XDG_DOCUMENTS_DIR=\"relative/Docs\"\n"
                    "XDG_DOCUMENTS_DIR=\"$HOMEWORK\"\n"
                    "XDG_DOCUMENTS_DIR=\"$HOME/Unterminated\n");
  EXPECT_EQ(Expand("%DOCUMENTS%")[0], "C:\\Users\\alice\\Documents");
}

TEST_F(ExpansionTest, AUserFolderOutsideEveryDriveYieldsNothingForThatProfile) {
  OwnedBy(sandbox.Folder("elsewhere"), kAlice);
  sandbox.WriteFile("c/Users/alice/.config/user-dirs.dirs",
                    "XDG_DOCUMENTS_DIR=\"" + sandbox.Base() + "/elsewhere/Docs\"\n");
  // Alice is left out rather than given her default folder, while Bob's result is unaffected. Her
  // home is still on drive C, so %USER% lists her.
  EXPECT_EQ(Expand("%DOCUMENTS%"), (Folders{"C:\\Users\\bob\\Documents"}));
  EXPECT_EQ(Expand("%USER%"), (Folders{"C:\\Users\\alice", "C:\\Users\\bob"}));
}

TEST_F(ExpansionTest, TextAroundPlaceholdersIsKeptAndCaseIgnored) {
  EXPECT_EQ(Expand("%documents%\\Work"),
            (Folders{"C:\\Users\\alice\\Documents\\Work", "C:\\Users\\bob\\Documents\\Work"}));
  // Both placeholders take the same profile in each result, so two profiles give two texts and not
  // four combinations.
  EXPECT_EQ(Expand("%User%|%Desktop%")[1], "C:\\Users\\bob|C:\\Users\\bob\\Desktop");
}

TEST_F(ExpansionTest, CallbackAnsweringFalseStops) {
  Collected collected;
  collected.stopAfter = 1;
  // Stopping early is not an error: the enumeration still answers true.
  EXPECT_TRUE(Path::EnumerateExpandedEnvironmentVariable("%USER%", Collect, &collected));
  EXPECT_EQ(collected.expanded, (Folders{"C:\\Users\\alice"}));
}

TEST_F(ExpansionTest, ProfileRootOutsideEveryDriveYieldsNothing) {
  sandbox.Folder("outside/Users/carol");
  Korvane::Platform::SetProfileRoot((sandbox.Base() + "/outside/Users").c_str());
  // Expand also expects success here: a profile root that exists but has no drive letter gives an
  // empty result, not a failure.
  EXPECT_TRUE(Expand("%USER%").empty());
}

TEST_F(ExpansionTest, ProfilesUnderAnotherDriveUseThatDrive) {
  sandbox.Folder("home/dave");
  Korvane::Platform::SetDriveRoot('H', (sandbox.Base() + "/home").c_str());
  // The same folder as drive H, with a slash at the end that must not show up in the result.
  Korvane::Platform::SetProfileRoot((sandbox.Base() + "/home/").c_str());
  EXPECT_EQ(Expand("%APPDATA%"), (Folders{"H:\\dave\\.config"}));
  // The mapping was made by this test and not by the fixture, so the test takes it back itself.
  Korvane::Platform::SetDriveRoot('H', nullptr);
}

TEST_F(ExpansionTest, RefusesWhatCannotBeExpanded) {
  Collected collected;
  // Refused are a pattern without a placeholder, a null pattern, a null callback and, further
  // down, a profile root that does not exist. The callback is not called for any of them.
  EXPECT_FALSE(Path::EnumerateExpandedEnvironmentVariable("C:\\Users", Collect, &collected));
  EXPECT_FALSE(Path::EnumerateExpandedEnvironmentVariable(nullptr, Collect, &collected));
  EXPECT_FALSE(Path::EnumerateExpandedEnvironmentVariable("%USER%", nullptr, &collected));
  Korvane::Platform::SetProfileRoot((sandbox.Base() + "/missing").c_str());
  EXPECT_FALSE(Path::EnumerateExpandedEnvironmentVariable("%USER%", Collect, &collected));
  EXPECT_TRUE(collected.expanded.empty());
}

}  // namespace
