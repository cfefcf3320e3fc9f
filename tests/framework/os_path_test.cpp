/*
 * Tests the path operations of Korvane::OS::Path: taking a path apart, joining it, translating
 * between the Windows form and the platform's native paths, and recognising placeholders. Rows of
 * a table feed the parameterised tests, and a row's `native` flag chooses between the Windows
 * rules, which are alike on both platforms, and the platform's own. Outputs are filled beforehand,
 * so a refused operation is also checked for leaving them untouched. The translation tests go
 * through MappingTest, whose sandbox supplies drive C: and the data folder; they set up folders
 * and drive roots first, because the result depends on both.
 */
#include "korvane/path.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "qmt/platform.h"
#include "tests/framework/os_sandbox.h"

namespace {

using Korvane::OS::Path;
using Korvane::Utils::String;

// Compared as a pointer, never as text, so a row can still expect the empty string as a successful
// result: RemoveLast turns "a" into "".
constexpr const char* kFails = nullptr;

// What a case in the platform's own form ("native") gives: POSIX reads only
// '/' as a separator and a leading '/' as the only root; Windows reads its
// own paths in the Windows form.
constexpr const char* OwnForm(const char* onPosix, const char* onWindows) {
#if defined(_WIN32)
  // The cast marks the argument of the other platform as used, which keeps warnings about unused
  // parameters away.
  static_cast<void>(onPosix);
  return onWindows;
#else
  static_cast<void>(onWindows);
  return onPosix;
#endif
}

// Keeps a null String apart from an empty one in comparisons; both would otherwise look like no
// text.
std::string Text(const String& text) {
  return text.IsNull() ? "<null>" : text.GetText();
}

// One row for the folder name and file name tests. With `native` false the expected text holds on
// both platforms; with `native` true it may differ, and the row then uses OwnForm.
struct TextCase {
  const char* path;
  bool native;
  const char* expected;  // kFails: the operation answers false
};

// GoogleTest finds this overload through the namespace of TextCase and uses it to name the case in
// a failure message. The path is streamed unchecked, so no row may have a null path.
void PrintTo(const TextCase& c, std::ostream* out) {
  *out << '"' << c.path << '"' << (c.native ? " native" : " windows");
}

class DirectoryNameTest : public testing::TestWithParam<TextCase> {};

TEST_P(DirectoryNameTest, StringForm) {
  const TextCase& c = GetParam();
  String folder("unchanged");
  // The return value and the output are checked separately: a refusal must answer false and also
  // leave "unchanged" in place.
  EXPECT_EQ(Path::CopyDirectoryName(String(c.path), folder, c.native), c.expected != kFails);
  EXPECT_EQ(Text(folder), c.expected != kFails ? c.expected : "unchanged");
}

TEST_P(DirectoryNameTest, BufferFormAgreesWithStringForm) {
  const TextCase& c = GetParam();
  char buffer[64];
  // The filler makes a stray write visible: after a refusal the first byte must still be 'z', not
  // a terminator or the start of a folder.
  std::memset(buffer, 'z', sizeof(buffer));
  const bool copied = Path::CopyDirectoryName(c.path, buffer, sizeof(buffer), c.native);
  EXPECT_EQ(copied, c.expected != kFails);
  if (copied) {
    EXPECT_STREQ(buffer, c.expected);
  } else {
    EXPECT_EQ(buffer[0], 'z');
  }
}

// A root keeps its separator and other folders lose theirs: "c:\x" gives "c:\", while "c:\a\b.txt"
// gives "c:\a". A run of separators goes as a whole, so "c:\a\\b" also gives "c:\a". A bare "c:"
// or "${P}" has no separator and so no folder to give. In native form on POSIX the backslash is an
// ordinary character: "/a/b\c" is the name "b\c" in "/a".
INSTANTIATE_TEST_SUITE_P(
    Cases, DirectoryNameTest,
    testing::Values(TextCase{"c:\\x", false, "c:\\"}, TextCase{"c:\\a\\b.txt", false, "c:\\a"},
                    TextCase{"c:\\a\\", false, "c:\\a"}, TextCase{"c:\\a\\\\b", false, "c:\\a"},
                    TextCase{"c:\\", false, "c:\\"}, TextCase{"c:", false, kFails},
                    TextCase{"x.txt", false, kFails}, TextCase{"", false, kFails},
                    TextCase{"c:\\tolodecoyfile", false, "c:\\"},
                    TextCase{"${P}\\decoy.db", false, "${P}"}, TextCase{"${P}", false, kFails},
                    TextCase{"C:/Users/a/b.txt", false, "C:/Users/a"}, TextCase{"a\\b", false, "a"},
                    TextCase{"\\x", false, "\\"}, TextCase{"/a/b", true, "/a"},
                    TextCase{"/x", true, "/"}, TextCase{"/", true, "/"},
                    TextCase{"a\\b", true, OwnForm(kFails, "a")},
                    TextCase{"/a/b\\c", true, OwnForm("/a", "/a/b")},
                    TextCase{"c:\\a\\b.txt", true, OwnForm(kFails, "c:\\a")}));

TEST(DirectoryNameBufferTest, WritesOnlyWhenTheFolderFitsWithItsTerminator) {
  const char* path = "c:\\abcd\\x.txt";  // folder "c:\abcd": 7 characters
  char buffer[16];
  std::memset(buffer, 'z', sizeof(buffer));
  // Size 7 holds the characters but not the terminator; the call must refuse outright instead of
  // writing a shortened folder.
  EXPECT_FALSE(Path::CopyDirectoryName(path, buffer, 7, false));
  EXPECT_EQ(buffer[0], 'z');
  // Size 8 is the exact fit, 7 characters and the terminator, which guards the limit against being
  // off by one.
  EXPECT_TRUE(Path::CopyDirectoryName(path, buffer, 8, false));
  EXPECT_STREQ(buffer, "c:\\abcd");
  EXPECT_FALSE(Path::CopyDirectoryName(path, nullptr, 8, false));
  EXPECT_FALSE(Path::CopyDirectoryName(nullptr, buffer, 8, false));
}

class FileNameTest : public testing::TestWithParam<TextCase> {};

// The overloads for plain text and for String must agree on both the answer and the output, hence
// two separate outputs.
TEST_P(FileNameTest, BothForms) {
  const TextCase& c = GetParam();
  String fromText("unchanged");
  String fromString("unchanged");
  EXPECT_EQ(Path::CopyFileName(c.path, fromText, c.native), c.expected != kFails);
  EXPECT_EQ(Path::CopyFileName(String(c.path), fromString, c.native), c.expected != kFails);
  const char* expected = c.expected != kFails ? c.expected : "unchanged";
  EXPECT_EQ(Text(fromText), expected);
  EXPECT_EQ(Text(fromString), expected);
}

// The name is what follows the last separator or the drive's colon, so "c:x.txt" gives "x.txt".
// Where nothing follows, as in "c:\a\", there is no name and the call fails instead of giving an
// empty one. "${P}" is a root, not a name, and fails too.
INSTANTIATE_TEST_SUITE_P(
    Cases, FileNameTest,
    testing::Values(TextCase{"c:\\a\\b.txt", false, "b.txt"}, TextCase{"c:\\a\\", false, kFails},
                    TextCase{"x.txt", false, "x.txt"}, TextCase{"c:\\", false, kFails},
                    TextCase{"c:", false, kFails}, TextCase{"c:x.txt", false, "x.txt"},
                    TextCase{"", false, kFails}, TextCase{"${P}", false, kFails},
                    TextCase{"${P}\\decoy.db", false, "decoy.db"},
                    TextCase{"C:/a/b.pdf", false, "b.pdf"},
                    TextCase{"/a/b\\c", true, OwnForm("b\\c", "c")}, TextCase{"/a/", true, kFails},
                    TextCase{"name", true, "name"},
                    TextCase{"c:\\a\\b.txt", true, OwnForm("c:\\a\\b.txt", "b.txt")}));

// Shared by the Join and RemoveLast tables. RemoveLast rows leave `component` null because nothing
// reads it there except the printer; in a Join row null is itself the failing input.
struct EditCase {
  const char* path;
  const char* component;  // for Join
  bool native;
  const char* expected;  // kFails: the operation answers false
};

// Streaming a null character pointer is undefined, and every RemoveLast row has a null component,
// so it is replaced by a marker.
void PrintTo(const EditCase& c, std::ostream* out) {
  *out << '"' << c.path << "\" + \"" << (c.component ? c.component : "<null>") << '"'
       << (c.native ? " native" : " windows");
}

class JoinTest : public testing::TestWithParam<EditCase> {};

TEST_P(JoinTest, AddsOneSeparatorWhereNeeded) {
  const EditCase& c = GetParam();
  String path(c.path);
  // Join edits its argument in place, so on failure the expected text is the path it started from.
  EXPECT_EQ(Path::Join(path, c.component, c.native), c.expected != kFails);
  EXPECT_EQ(Text(path), c.expected != kFails ? c.expected : c.path);
}

// A separator is added only between two parts that lack one: "" takes "a" as it is, "c:/a/" keeps
// its slash, and "c:" becomes "c:\x", not the drive-relative "c:x". The native rows show what
// counts as a separator: after "/tmp\" POSIX still adds '/', giving "/tmp\/x", while Windows
// accepts the backslash and adds nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, JoinTest,
    testing::Values(EditCase{"", "a", false, "a"}, EditCase{"c:", "x", false, "c:\\x"},
                    EditCase{"c:\\", "x", false, "c:\\x"},
                    EditCase{"c:\\a", "b.txt", false, "c:\\a\\b.txt"},
                    EditCase{"c:/a/", "b", false, "c:/a/b"},
                    EditCase{"${P}", "decoymodule", false, "${P}\\decoymodule"},
                    EditCase{"/tmp", "x", true, OwnForm("/tmp/x", "/tmp\\x")},
                    EditCase{"/tmp/", "x", true, "/tmp/x"},
                    EditCase{"/tmp\\", "x", true, OwnForm("/tmp\\/x", "/tmp\\x")},
                    EditCase{"c:\\a", "b", true, OwnForm("c:\\a/b", "c:\\a\\b")},
                    EditCase{"c:\\a", nullptr, false, kFails}));

// A String made without text is null; Join treats it like the empty path and adds no separator in
// front.
TEST(JoinOnNullTest, ANullPathBecomesTheComponent) {
  String path;
  ASSERT_TRUE(Path::Join(path, "decoy.db", false));
  EXPECT_EQ(Text(path), "decoy.db");
}

class RemoveLastTest : public testing::TestWithParam<EditCase> {};

TEST_P(RemoveLastTest, KeepsTheRoot) {
  const EditCase& c = GetParam();
  String path(c.path);
  EXPECT_EQ(Path::RemoveLast(path, c.native), c.expected != kFails);
  EXPECT_EQ(Text(path), c.expected != kFails ? c.expected : c.path);
}

// Removal stops at a root: "C:\a" becomes "C:\", and "C:\" then fails, so a loop that climbs until
// failure ends. "${P}\decoymodule" becomes "${P}" without a separator, unlike a drive. A relative
// "a" succeeds and leaves "", and only the next call fails. A trailing separator goes together
// with the component before it, as in "C:\a\b\".
INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveLastTest,
    testing::Values(EditCase{"C:\\a\\b", nullptr, false, "C:\\a"},
                    EditCase{"C:\\a", nullptr, false, "C:\\"},
                    EditCase{"C:\\a\\b\\", nullptr, false, "C:\\a"},
                    EditCase{"C:\\a\\\\b", nullptr, false, "C:\\a"},
                    EditCase{"C:\\", nullptr, false, kFails},
                    EditCase{"C:", nullptr, false, kFails},
                    EditCase{"${P}\\decoymodule", nullptr, false, "${P}"},
                    EditCase{"${P}", nullptr, false, kFails}, EditCase{"a", nullptr, false, ""},
                    EditCase{"a/b", nullptr, false, "a"}, EditCase{"", nullptr, false, kFails},
                    EditCase{"/a/b", nullptr, true, "/a"}, EditCase{"/a", nullptr, true, "/"},
                    EditCase{"/", nullptr, true, kFails},
                    EditCase{"/a\\b", nullptr, true, OwnForm("/", "/a")}));

// The path must stay null and not turn into an empty text.
TEST(RemoveLastOnNullTest, NothingToRemove) {
  String path;
  EXPECT_FALSE(Path::RemoveLast(path, false));
  EXPECT_TRUE(path.IsNull());
}

// The round trip is exact because "${P}" is kept without a separator. Starting from "C:" it would
// not be: Join gives "C:\x" and RemoveLast leaves "C:\".
TEST(JoinAndRemoveLastTest, UndoEachOther) {
  String path("${P}");
  ASSERT_TRUE(Path::Join(path, "decoymodule", false));
  ASSERT_TRUE(Path::Join(path, "decoy.db", false));
  EXPECT_EQ(Text(path), "${P}\\decoymodule\\decoy.db");
  ASSERT_TRUE(Path::RemoveLast(path, false));
  ASSERT_TRUE(Path::RemoveLast(path, false));
  EXPECT_EQ(Text(path), "${P}");
}

// The mapping both ways in a sandbox of the platform's own ("<fails>" when
// the text does not map).
class MappingTest : public testing::Test {
 protected:
  // Takes a plain pointer so that a test can pass null through it.
  std::string Native(const char* windows) {
    String native;
    if (!Path::ToNativePath(windows, native)) return "<fails>";
    return Text(native);
  }
  // Takes a std::string for paths put together from the sandbox's folders. It cannot carry null,
  // so the tests for null call ToWindowsPath directly.
  std::string Windows(const std::string& native) {
    String windows;
    if (!Path::ToWindowsPath(native.c_str(), windows)) return "<fails>";
    return Text(windows);
  }

  // GoogleTest builds a new fixture for each test, so folders made by one case cannot satisfy the
  // lookup of another.
  OsTest::Sandbox sandbox;
};

#if defined(_WIN32)
// On Windows the Windows form is the platform's: paths on a drive and share
// paths go to the system as they are (the system looks names up without
// regard to case), and only "${P}" is replaced by the data folder.

TEST_F(MappingTest, DrivePathsAndSharesAreTheSystemsOwn) {
  for (const char* path : {"C:\\Users\\alice\\Documents", "c:\\x.TXT", "C:", "D:\\",
                           "C:/Users/alice", "\\\\server\\share\\x", "\\\\?\\C:\\long"}) {
    EXPECT_EQ(Native(path), path) << path;
    EXPECT_EQ(Windows(path), path) << path;
  }
}

TEST_F(MappingTest, TheDataFolderRootNamesTheDataFolder) {
  EXPECT_EQ(Native("${P}"), sandbox.Data());
  EXPECT_EQ(Native("${P}\\decoymodule\\decoy.db"), sandbox.Data() + "\\decoymodule\\decoy.db");
  // An empty data folder means there is none: "${P}" must then fail and not turn into a path
  // without a base.
  Korvane::Platform::SetDataFolder("");
  EXPECT_EQ(Native("${P}\\decoy.db"), "<fails>");
}

TEST_F(MappingTest, UnmappableTextFails) {
  // Each text lacks a full root: "C:drive-relative" has no separator after the colon, "1:" is no
  // drive letter, and "${P}x" continues the root's name without a separator. Placeholders such as
  // "%DOCUMENTS%" are not expanded by the mapping.
  for (const char* text :
       {"relative\\path", "\\rooted", "C:drive-relative", "", "1:\\x", "${P}x", "%DOCUMENTS%\\x"}) {
    EXPECT_EQ(Native(text), "<fails>") << text;
  }
  EXPECT_EQ(Native(nullptr), "<fails>");
  EXPECT_EQ(Windows("relative/x"), "<fails>");
  EXPECT_EQ(Windows("/rooted"), "<fails>");
  String windows;
  EXPECT_FALSE(Path::ToWindowsPath(nullptr, windows));
}
#else
// Mapping onto the file system, in a sandbox whose folder "c" is drive C:.

// One lookup of a Windows path in a sandbox holding the given folders and
// files (paths below the sandbox); the expected native path is relative to
// the sandbox too ("c" is the drive, "data" the data folder).
struct LookupCase {
  // Becomes part of the test's name, so it must be unique in the table and consist of letters,
  // digits and underscores.
  const char* name;
  std::vector<const char*> folders;
  std::vector<const char*> files;
  const char* windows;
  const char* native;
};

void PrintTo(const LookupCase& c, std::ostream* out) {
  *out << '"' << c.windows << '"';
}

// MappingTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class MappingLookupTest : public MappingTest, public testing::WithParamInterface<LookupCase> {};

TEST_P(MappingLookupTest, FindsTheNativePath) {
  const LookupCase& c = GetParam();
  // The entries must exist before the lookup, since the spelling found on disk decides the result.
  for (const char* folder : c.folders) sandbox.Folder(folder);
  for (const char* file : c.files) sandbox.WriteFile(file, "x");
  EXPECT_EQ(Native(c.windows), sandbox.Base() + "/" + c.native);
}

// Two folders that differ only in the case of one letter, which needs a file system that tells
// case apart.
const std::vector<const char*> kTwoSpellings = {"c/Users/alice/Documents",
                                                "c/Users/alice/documents"};

INSTANTIATE_TEST_SUITE_P(
    Cases, MappingLookupTest,
    testing::Values(
        // The exact spelling wins over a folded match.
        LookupCase{"ExactLowerSpelling",
                   kTwoSpellings,
                   {},
                   "C:\\Users\\alice\\documents",
                   "c/Users/alice/documents"},
        LookupCase{"ExactUpperSpelling",
                   kTwoSpellings,
                   {},
                   "C:\\Users\\alice\\Documents",
                   "c/Users/alice/Documents"},
        // A folded match takes the first in byte order: 'D' sorts before 'd',
        // and "DOCUMENTS" before "Documents".
        LookupCase{
            "FoldedMatchFirstInByteOrder",
            {"c/Users/alice/documents", "c/Users/alice/Documents", "c/Users/alice/DOCUMENTS"},
            {},
            "c:\\users\\ALICE\\DoCuMeNtS",
            "c/Users/alice/DOCUMENTS"},
        // Letters outside ASCII fold as Windows folds them ("\xc3\x84rger" is
        // "Ärger" in UTF-8), in names that differ in case only.
        LookupCase{
            "NonAsciiLetterFolded", {"c/\xc3\x84rger"}, {}, "c:\\\xc3\xa4rger", "c/\xc3\x84rger"},
        LookupCase{
            "AsciiLettersFolded", {"c/\xc3\x84rger"}, {}, "c:\\\xc3\x84RGER", "c/\xc3\x84rger"},
        LookupCase{"CyrillicFolded",
                   {"c/\xd0\x94\xd0\xbe\xd0\xba"},
                   {},
                   "c:\\\xd0\xb4\xd0\x9e\xd0\x9a",
                   "c/\xd0\x94\xd0\xbe\xd0\xba"},
        // "STRASSE" is another name than "Straße", "IZMIR" than "İzmir" and
        // "ISLAK" than "ıslak": they keep the spelling given.
        LookupCase{"SharpSIsNotDoubleS",
                   {"c/Stra\xc3\x9f"
                    "e"},
                   {},
                   "c:\\STRASSE",
                   "c/STRASSE"},
        LookupCase{"DottedCapitalIIsNotI", {"c/\xc4\xb0zmir"}, {}, "c:\\IZMIR", "c/IZMIR"},
        LookupCase{"DotlessIIsNotI", {"c/\xc4\xb1slak"}, {}, "c:\\ISLAK", "c/ISLAK"},
        LookupCase{"GreekCapitalsFolded",
                   {"c/\xce\x88\xce\xb3\xce\xb3\xcf\x81\xce\xb1\xcf\x86\xce\xb1"},
                   {},
                   "c:\\\xce\xad\xce\x93\xce\x93\xce\xa1\xce\x91\xce\xa6\xce\x91",
                   "c/\xce\x88\xce\xb3\xce\xb3\xcf\x81\xce\xb1\xcf\x86\xce\xb1"},
        LookupCase{"MissingComponentsKeepTheirSpelling",
                   {"c/Users/alice"},
                   {},
                   "c:\\users\\Alice\\NewFolder\\Report.TXT",
                   "c/Users/alice/NewFolder/Report.TXT"},
        LookupCase{"FilesLookedUpLikeFolders",
                   {},
                   {"c/Users/alice/Notes.txt"},
                   "c:\\users\\alice\\notes.TXT",
                   "c/Users/alice/Notes.txt"},
        LookupCase{"SlashesAndDotsNormalised",
                   {"c/Users/alice"},
                   {},
                   "C:/users//alice/./x",
                   "c/Users/alice/x"},
        LookupCase{"ParentsNormalised",
                   {"c/Users/alice"},
                   {},
                   "C:\\Users\\bob\\..\\alice\\x",
                   "c/Users/alice/x"},
        // Going up never leaves the drive's root.
        LookupCase{"ParentsStopAtTheDriveRoot", {}, {}, "C:\\..\\..\\etc\\passwd", "c/etc/passwd"},
        LookupCase{"LookupsResumeAfterGoingUpFromAMissingFolder",
                   {"c/Users/Alice"},
                   {},
                   "C:\\nothere\\..\\users\\alice",
                   "c/Users/Alice"},
        LookupCase{"DriveWithoutSeparator", {}, {}, "C:", "c"},
        LookupCase{"DriveRoot", {}, {}, "c:\\", "c"},
        LookupCase{"DataFolder", {"data/decoymodule"}, {}, "${P}", "data"},
        LookupCase{"BelowTheDataFolder",
                   {"data/decoymodule"},
                   {},
                   "${P}\\DecoyModule\\decoy.db",
                   "data/decoymodule/decoy.db"}),
    [](const testing::TestParamInfo<LookupCase>& test) { return std::string(test.param.name); });

TEST_F(MappingTest, RootWithTrailingSlashAndTheSystemRoot) {
  // The drive letter is accepted in either case, and the root's trailing slash must not show up
  // doubled in the result.
  Korvane::Platform::SetDriveRoot('d', (sandbox.Base() + "/c/").c_str());
  EXPECT_EQ(Native("D:\\x"), sandbox.Drive() + "/x");
  // Here the slash is the whole root, so it must survive where a trailing one is dropped. The
  // "ETC" check relies on the machine having "/etc" and no "/ETC".
  Korvane::Platform::SetDriveRoot('D', "/");
  EXPECT_EQ(Native("d:\\"), "/");
  EXPECT_EQ(Native("d:\\ETC"), "/etc");
  // A drive rooted at "/" contains every absolute path, so leaving it set would spoil any test
  // that expects a path to lie outside all drives.
  Korvane::Platform::SetDriveRoot('D', nullptr);
}

TEST_F(MappingTest, UnmappableTextFails) {
  // "Q:\x" is well formed but fails because no root is set for that drive.
  for (const char* text : {"Q:\\x", "relative\\path", "\\rooted", "C:drive-relative", "", "1:\\x",
                           "${P}x", "%DOCUMENTS%\\x"}) {
    EXPECT_EQ(Native(text), "<fails>") << text;
  }
  EXPECT_EQ(Native(nullptr), "<fails>");
  Korvane::Platform::SetDataFolder("");
  EXPECT_EQ(Native("${P}\\decoy.db"), "<fails>");
}

TEST_F(MappingTest, ToWindowsPathUsesTheLongestDriveRoot) {
  sandbox.Folder("c/mnt/d");
  // D: now lies inside C:, so a path below it matches both roots and the longer one must win.
  Korvane::Platform::SetDriveRoot('D', (sandbox.Drive() + "/mnt/d").c_str());
  EXPECT_EQ(Windows(sandbox.Drive() + "/mnt/d/x.txt"), "D:\\x.txt");
  // "/mnt/dx" begins with the characters of D:'s root, but the match must end at a separator, so
  // the path belongs to C:.
  EXPECT_EQ(Windows(sandbox.Drive() + "/mnt/dx/y"), "C:\\mnt\\dx\\y");
  EXPECT_EQ(Windows(sandbox.Drive() + "/Users//alice/"), "C:\\Users\\alice");
  // The root itself is written with its separator, since "C:" alone is not the root folder in
  // Windows form.
  EXPECT_EQ(Windows(sandbox.Drive()), "C:\\");
  EXPECT_EQ(Windows(sandbox.Drive() + "/"), "C:\\");
  Korvane::Platform::SetDriveRoot('D', nullptr);
}

TEST_F(MappingTest, ToWindowsPathFailsOutsideEveryDrive) {
  // The data folder lies beside the drive's folder and is not translated back to "${P}".
  EXPECT_EQ(Windows(sandbox.Base() + "/data/x"), "<fails>");
  EXPECT_EQ(Windows(sandbox.Base() + "/cc/x"), "<fails>");  // "c" is not a prefix of "cc"
  EXPECT_EQ(Windows("relative/x"), "<fails>");
  String windows;
  EXPECT_FALSE(Path::ToWindowsPath(nullptr, windows));
}

TEST_F(MappingTest, RoundTripFromNativeAndBack) {
  const std::string file = sandbox.WriteFile("c/Users/alice/Documents/Invoice.PDF", "x");
  const std::string windows = Windows(file);
  EXPECT_EQ(windows, "C:\\Users\\alice\\Documents\\Invoice.PDF");
  EXPECT_EQ(Native(windows.c_str()), file);
  // The lower-cased form the engine keeps leads to the same file.
  std::string lower = windows;
  // The cast to unsigned char is required: std::tolower is undefined for negative values, which
  // bytes above 127 have where char is signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(Native(lower.c_str()), file);
}

#endif

TEST(PlaceholderTest, RecognisedPlaceholdersIgnoringCase) {
  // A placeholder counts anywhere in the text, not just at the start. In "%%APPDATA%" the first
  // percent sign opens nothing, and the search must go on from the second.
  for (const char* text : {"%USER%", "%DOCUMENTS%", "%DOWNLOADS%", "%DESKTOP%", "%PICTURES%",
                           "%APPDATA%", "%documents%\\Work", "x%Desktop%y", "%%APPDATA%"}) {
    EXPECT_TRUE(Path::PathCanBeExpanded(text)) << text;
  }
  // Near misses: "%USERPROFILE" starts like "%USER%" but lacks the closing sign, and the singular
  // "%DOCUMENT%" is not the plural one.
  for (const char* text :
       {"C:\\", "%USERPROFILE", "%DOCUMENT%", "%TEMP%", "USER", "%", "", "%DOWNLOAD%"}) {
    EXPECT_FALSE(Path::PathCanBeExpanded(text)) << text;
  }
  EXPECT_FALSE(Path::PathCanBeExpanded(nullptr));
}

}  // namespace
