// Folders written the Linux way in a rules file: turned into the Windows
// form of drive C: before the rules are installed, refused when no drive
// holds them, and reported at start when a literal folder does not exist.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "hosts/decoyd/hosting/rules_paths.h"
#include "qmt/platform.h"
#include "tests/decoyd/decoyd_process.h"

namespace Decoyd {
namespace {

namespace fs = std::filesystem;

// Drive C: stands for `root` while the object lives.
class DriveC {
 public:
  // The mapping is set on the platform layer and the conversion calls take no drive argument, so a
  // test must keep its DriveC alive across each call that depends on C:.
  explicit DriveC(const std::string& root) { Korvane::Platform::SetDriveRoot('C', root.c_str()); }
  ~DriveC() { Korvane::Platform::SetDriveRoot('C', nullptr); }
  // A copy's destructor would clear C: while the first object still relies on it.
  DriveC(const DriveC&) = delete;
  DriveC& operator=(const DriveC&) = delete;
};

// Both arguments are pasted raw between the brackets, so they must be JSON text: quoted, with
// backslashes doubled and commas between entries. An empty `ignored` leaves an empty list. The
// description begins with /srv as bait outside the folder lists, and the daemon test looks for the
// keyid k9 in decoy names.
std::string Rules(const std::string& folders, const std::string& ignored = "") {
  return R"({"meta": {"name": "n", "description": "/srv in a description stays", "author": "a",
  "date": "d", "keyid": "k9"},
  "rules": [{"meta": {"name": "r", "description": "d"},
    "rules": {"extensions": [".txt"], "createInFolders": [)" +
         folders + "], \"ignoreFolders\": [" + ignored + "]}}]}";
}

// Folds a refusal into the returned text, so one comparison covers both outcomes; `count` and
// `error` come straight from the conversion.
std::string Converted(const std::string& text, size_t& count, std::string& error) {
  std::string result;
  return ConvertNativeFolders(text, result, count, error) ? result : std::string("REFUSED");
}

TEST(RulesPaths, NativeFoldersBecomeTheirWindowsForm) {
  // With / as the root, every absolute Linux path lies on C:, so none of the cases can be refused
  // for its place.
  const DriveC drive("/");
  // Both columns are raw strings holding JSON text, so the doubled backslashes are really in the
  // file and each pair stands for one. In /srv//a/./b/../c the empty part and the dot vanish and
  // b/.. cancels out, leaving C:, srv, a, c; a trailing slash is kept as a trailing backslash.
  const struct {
    const char* given;      // as written in the JSON text
    const char* converted;  // as it must then be written
  } kCases[] = {
      {R"("/srv/share")", R"("C:\\srv\\share")"},
      {R"("/srv/share/")", R"("C:\\srv\\share\\")"},
      {R"("/")", R"("C:\\")"},
      {R"("/srv//a/./b/../c")", R"("C:\\srv\\a\\c")"},
      {R"("\/srv\/escaped")", R"("C:\\srv\\escaped")"},
      {R"("/home/%USER%/Work")", R"("C:\\home\\%USER%\\Work")"},
      {R"("/srv/Dépôt commun")", R"("C:\\srv\\Dépôt commun")"},
  };
  for (const auto& entry : kCases) {
    size_t count = 0;
    std::string error;
    // The whole text is compared, so a change outside the two folder lists fails as well.
    EXPECT_EQ(Converted(Rules(entry.given, entry.given), count, error),
              Rules(entry.converted, entry.converted))
        << entry.given << ": " << error;
    // The same folder stands once in createInFolders and once in ignoreFolders, which makes two
    // conversions.
    EXPECT_EQ(count, 2u) << entry.given;
  }
}

TEST(RulesPaths, EverythingElseStaysByteForByte) {
  const DriveC drive("/");
  // The closing block comment holds a createInFolders list with a native folder: a plain text
  // search would convert it, a reader that knows comments leaves it.
  const std::string text = "// a Linux machine's rules\n" +
                           Rules(R"("%DOCUMENTS%", /* the share */ "C:\\Shared", "relative/x")",
                                 R"("\\Users\\Public\\")") +
                           "\n/* \"createInFolders\": [\"/not/a/folder\"] */\n";
  // Starts at 1 so that the zero expected below has to be written by the conversion.
  size_t count = 1;
  std::string error;
  EXPECT_EQ(Converted(text, count, error), text) << error;
  EXPECT_EQ(count, 0u);

  // Only the folder lists are read: the same text elsewhere stays.
  const std::string elsewhere = Rules(R"("/srv")");
  const std::string result = Converted(elsewhere, count, error);
  EXPECT_NE(result.find("\"/srv in a description stays\""), std::string::npos) << result;
  EXPECT_NE(result.find(R"("createInFolders": ["C:\\srv"])"), std::string::npos) << result;
}

TEST(RulesPaths, AFolderOnNoDriveIsRefusedByName) {
  const fs::path root = fs::temp_directory_path() / "decoyd-rules-paths-drive";
  fs::create_directories(root);
  // C: now covers only this directory, so a path such as /etc/secret has no Windows form.
  const DriveC drive(root.string());
  size_t count = 0;
  std::string error;
  // The srv folder is not created here: conversion goes by the path alone, and existence is a
  // separate question.
  EXPECT_EQ(Converted(Rules("\"" + (root / "srv").string() + "\""), count, error),
            Rules(R"("C:\\srv")"))
      << error;
  EXPECT_EQ(Converted(Rules(R"("/etc/secret")"), count, error), "REFUSED");
  EXPECT_NE(error.find("/etc/secret"), std::string::npos) << error;
  EXPECT_NE(error.find("outside every mapped drive"), std::string::npos) << error;
  fs::remove_all(root);
}

TEST(RulesPaths, MissingLiteralFoldersAreNamedPlaceholdersAreNot) {
  const fs::path root = fs::temp_directory_path() / "decoyd-rules-paths-missing";
  fs::create_directories(root / "present");
  const DriveC drive(root.string());
  const std::vector<std::string> missing = MissingLiteralFolders(
      Rules(R"("C:\\present", "C:\\absent", "%DOCUMENTS%", "%USER%\\Nowhere")",
            R"("C:\\ignored-absent")"));
  // Only one entry qualifies: present exists, the two entries with a % placeholder are not
  // literal, and ignored-absent stands in the ignore list, which is not reported. The native path
  // in brackets comes from mapping C: back to `root`.
  EXPECT_EQ(missing, (std::vector<std::string>{"C:\\absent (" + (root / "absent").string() + ")"}));
  fs::remove_all(root);
}

// What the installed rules file holds.
std::string Installed(const DecoydTest::Sandbox& sandbox) {
  // A file that cannot be opened yields an empty string, so a comparison fails with nothing shown.
  std::ifstream in(sandbox.Drive() + "/.decoyRules");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string WriteRules(const DecoydTest::Sandbox& sandbox, const std::string& text) {
  const std::string path = sandbox.Root() + "/linux-rules.json";
  // The temporary stream closes at the end of this statement, so the text is complete on disk
  // before a daemon is given the path.
  std::ofstream(path) << text;
  return path;
}

TEST(RulesPathsDecoyd, ANativeFolderGetsItsDecoysAndAMissingOneIsReported) {
  DecoydTest::Sandbox sandbox;
  const std::string share = sandbox.Drive() + "/srv/share";
  // Only the share is created; srv/absent stays missing so that the start has something to report.
  fs::create_directories(share);
  const std::string rules =
      WriteRules(sandbox, Rules("\"" + share + "\", \"" + sandbox.Drive() + "/srv/absent\""));
  DecoydTest::Daemon daemon(sandbox.RunArguments("inotify", rules));
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  EXPECT_NE(daemon.StandardError().find("warning: the rules name the folder C:\\srv\\absent (" +
                                        sandbox.Drive() + "/srv/absent), which does not exist"),
            std::string::npos)
      << daemon.StandardError();
  size_t decoys = 0;
  for (const auto& entry : fs::directory_iterator(share)) {
    // Adds one for each name containing the keyid that Rules sets.
    decoys += entry.path().filename().string().find("k9") != std::string::npos;
  }
  EXPECT_GT(decoys, 0u) << "no decoy in " << share;
  EXPECT_NE(Installed(sandbox).find(R"("C:\\srv\\share", "C:\\srv\\absent")"), std::string::npos)
      << Installed(sandbox);
  // The installed rules name the key identifier: no other user reads them.
  EXPECT_EQ(fs::status(sandbox.Drive() + "/.decoyRules").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(daemon.Terminate(), 0) << daemon.StandardError();
}

TEST(RulesPathsDecoyd, TheInstalledRulesAreConvertedInPlace) {
  DecoydTest::Sandbox sandbox;
  const std::string share = sandbox.Drive() + "/srv";
  fs::create_directories(share);
  std::ofstream(sandbox.Drive() + "/.decoyRules") << "// ours\n" << Rules("\"" + share + "\"");
  std::vector<std::string> arguments = sandbox.RunArguments("inotify", "");
  // Drops the elements at index 3 and 4, the option and its value, so this depends on the order in
  // which RunArguments builds the list.
  arguments.erase(arguments.begin() + 3, arguments.begin() + 5);  // no --rules
  DecoydTest::Daemon daemon(arguments);
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  // The leading comment must survive too, so the file is edited as text and not written anew from
  // parsed JSON.
  EXPECT_EQ(Installed(sandbox), "// ours\n" + Rules(R"("C:\\srv")"));
  // The stream above created the file with whatever mode the umask allows; the daemon must leave
  // it readable and writable by the owner alone.
  EXPECT_EQ(fs::status(sandbox.Drive() + "/.decoyRules").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(daemon.Terminate(), 0) << daemon.StandardError();
}

TEST(RulesPathsDecoyd, AFolderOutsideTheDriveIsRefusedBeforeAnythingChanges) {
  DecoydTest::Sandbox sandbox;
  const std::string rules = WriteRules(sandbox, Rules(R"("/etc/decoyd-nowhere")"));
  // The refusal ends the process during start, so the test waits for its exit and not for
  // readiness.
  const DecoydTest::Finished finished =
      DecoydTest::RunToEnd(sandbox.RunArguments("inotify", rules));
  EXPECT_EQ(finished.exitStatus, 2) << finished.standardError;
  EXPECT_NE(
      finished.standardError.find("/etc/decoyd-nowhere, which lies outside every mapped drive"),
      std::string::npos)
      << finished.standardError;
  // No rules file may appear on the drive, which shows that the refusal comes before the install.
  EXPECT_FALSE(fs::exists(sandbox.Drive() + "/.decoyRules"));
}

}  // namespace
}  // namespace Decoyd
