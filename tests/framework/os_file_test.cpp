/*
 * Exercises creating, reading, resizing, moving and deleting files against a real directory tree.
 * A test prepares entries in its sandbox, acts through a Windows-style path (flag false) or a
 * native one (flag true), then mostly checks the disk with independent calls. Two table-driven
 * suites extend this: one changes a file between recording its identity and asking for its
 * conditional removal, the other arms a fault, runs an operation that must fail, and runs it
 * again. The fault tests share process-wide state, namely errno, the log callback, the warning
 * counter and the armed fault, so their steps depend on order.
 */
#include "korvane/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "korvane/file_system.h"
#include "korvane/folder.h"
#include "qmt/fault_switch.h"
#include "qmt/log.h"
#include "tests/framework/os_sandbox.h"

namespace {

using Korvane::OS::File;
using Korvane::OS::FileSystem;
using Korvane::OS::Folder;
using Korvane::Platform::FaultPoint;
using OsTest::EntryExists;
using OsTest::ReadWhole;

// GoogleTest builds a new fixture object for each test, so no test sees entries left in the
// sandbox by another.
class FileTest : public testing::Test {
 protected:
  OsTest::Sandbox sandbox;
};

// The folders exist as Users/alice/Documents while the path spells them in lower case, so Create
// succeeds only if folders are matched whatever their case.
TEST_F(FileTest, CreateWritesThroughTheWindowsNamespace) {
  sandbox.Folder("c/Users/alice/Documents");
  File file;
  ASSERT_TRUE(file.Create("c:\\users\\alice\\documents\\invoice.txt", false));
  EXPECT_TRUE(file.IsOpen());
  uint64_t written = 0;
  EXPECT_TRUE(file.Write("hello", 5, &written));
  EXPECT_EQ(written, 5u);
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(ReadWhole(sandbox.InDrive("Users/alice/Documents/invoice.txt")), "hello");
}

TEST_F(FileTest, CreateTruncatesAnExistingFile) {
  const std::string path = sandbox.WriteFile("c/old.txt", "a long old content");
  File file;
  ASSERT_TRUE(file.Create(path.c_str(), true));
  // The size is checked before the first write, so the truncation has to happen in Create. Without
  // it, writing "new" over the old text would leave "newong old content".
  EXPECT_EQ(file.GetSize(), 0u);
  ASSERT_TRUE(file.Write("new", 3, nullptr));
  file.Close();
  EXPECT_EQ(ReadWhole(path), "new");
}

TEST_F(FileTest, CreateNewMakesOnlyFreshFiles) {
  File file;
  ASSERT_TRUE(file.CreateNew("C:\\fresh.txt", false));
  EXPECT_TRUE(file.Write("x", 1, nullptr));
  file.Close();
  EXPECT_EQ(ReadWhole(sandbox.InDrive("fresh.txt")), "x");

  // The same object is reused on purpose: a refused CreateNew must leave it closed, and the
  // existing content must stay as it was.
  EXPECT_FALSE(file.CreateNew("C:\\fresh.txt", false));
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(ReadWhole(sandbox.InDrive("fresh.txt")), "x");
}

TEST_F(FileTest, CreateNewRefusesALinkAndLeavesItsTargetAlone) {
  const std::string target = sandbox.WriteFile("target.txt", "precious");
  ASSERT_EQ(symlink(target.c_str(), sandbox.InDrive("link.txt").c_str()), 0);
  // The dangling link is the harder case. Creating through it without exclusive mode would make
  // nowhere.txt outside the drive, which the last check rules out.
  ASSERT_EQ(
      symlink((sandbox.Base() + "/nowhere.txt").c_str(), sandbox.InDrive("dangling.txt").c_str()),
      0);
  File file;
  EXPECT_FALSE(file.CreateNew("C:\\link.txt", false));
  EXPECT_FALSE(file.CreateNew("C:\\dangling.txt", false));
  EXPECT_EQ(ReadWhole(target), "precious");
  EXPECT_FALSE(EntryExists(sandbox.Base() + "/nowhere.txt"));
}

// A short read counts as failure, yet the bytes that were there are still delivered and counted. A
// caller that can live with less than it asked for has to look at the count, not just at the
// result.
TEST_F(FileTest, ReadAnswersTrueOnlyForTheWholeCount) {
  const std::string path = sandbox.WriteFile("c/data.bin", "0123456789");
  File file;
  ASSERT_TRUE(file.OpenRead(path.c_str(), true));
  char buffer[16] = {};
  uint64_t got = 0;
  EXPECT_TRUE(file.Read(buffer, 4, &got));
  EXPECT_EQ(got, 4u);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  EXPECT_EQ(file.GetPosition(), 4u);
  EXPECT_FALSE(file.Read(buffer, 10, &got));  // only 6 are left
  EXPECT_EQ(got, 6u);
  EXPECT_EQ(std::string(buffer, 6), "456789");
  EXPECT_FALSE(file.Write("x", 1, nullptr));  // opened for reading only
  EXPECT_EQ(ReadWhole(path), "0123456789");
}

TEST_F(FileTest, PositionsAndResizing) {
  File file;
  ASSERT_TRUE(file.Create(sandbox.InDrive("store.bin").c_str(), true));
  ASSERT_TRUE(file.Write("HEADER--body", 12, nullptr));
  EXPECT_EQ(file.GetPosition(), 12u);
  ASSERT_TRUE(file.SetPosition(0));
  ASSERT_TRUE(file.Write("header", 6, nullptr));
  EXPECT_EQ(file.GetPosition(), 6u);
  // Growing from 12 to 16 bytes appends four zero bytes and leaves the position at 6, so the test
  // has to go back to 0 before it can read all 16.
  ASSERT_TRUE(file.Resize(16));
  EXPECT_EQ(file.GetSize(), 16u);
  EXPECT_EQ(file.GetPosition(), 6u);
  ASSERT_TRUE(file.SetPosition(0));
  char buffer[16];
  ASSERT_TRUE(file.Read(buffer, 16, nullptr));
  // The explicit length keeps the trailing zeros in the expected string; built from the literal
  // alone it would end after the 12 characters of "header--body".
  EXPECT_EQ(std::string(buffer, 16), std::string("header--body\0\0\0\0", 16));
  // The read left the position at 16, so this also shrinks the file to less than the current
  // position.
  ASSERT_TRUE(file.Resize(6));
  EXPECT_EQ(file.GetSize(), 6u);
  EXPECT_TRUE(file.Flush());
  file.Close();
  EXPECT_EQ(ReadWhole(sandbox.InDrive("store.bin")), "header");
}

TEST_F(FileTest, AGrownFileHoldsTheBlocksOfItsSize) {
  File file;
  ASSERT_TRUE(file.CreateNew("C:\\filler.txt", false));
  ASSERT_TRUE(file.Write("text", 4, nullptr));
  ASSERT_TRUE(file.Resize(132767));
  ASSERT_TRUE(file.Close());
  struct stat status {};
  ASSERT_EQ(stat(sandbox.InDrive("filler.txt").c_str(), &status), 0);
  // st_blocks counts units of 512 bytes, so this size needs at least 260 of them: 259 * 512 =
  // 132608 is too little, 260 * 512 = 133120 is enough.
  EXPECT_EQ(status.st_size, 132767);
  // A sparse file would hold one block or two.
  EXPECT_GE(static_cast<int64_t>(status.st_blocks) * 512, int64_t{132767});
  // The 4 bytes of "text" and 132763 zeros make up the 132767 bytes asked for.
  EXPECT_EQ(ReadWhole(sandbox.InDrive("filler.txt")), "text" + std::string(132763, '\0'));
}

TEST_F(FileTest, ClosedFileRefusesEverything) {
  File file;
  char buffer[4];
  // Starting at 99 shows that a refused call sets the count to 0 itself instead of leaving it
  // untouched.
  uint64_t count = 99;
  EXPECT_FALSE(file.Read(buffer, 4, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(file.Write("x", 1, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(file.SetPosition(0));
  EXPECT_FALSE(file.Resize(10));
  EXPECT_FALSE(file.Flush());
  EXPECT_EQ(file.GetPosition(), 0u);
  EXPECT_EQ(file.GetSize(), 0u);
  EXPECT_EQ(file.NativeHandle(), -1);
  EXPECT_EQ(file.ReleaseHandle(), -1);
  // Closing with nothing open is a success, so a caller may close twice or close an object that
  // never opened a file.
  EXPECT_TRUE(file.Close());
  EXPECT_TRUE(file.Close());
  EXPECT_FALSE(file.OpenRead("C:\\missing.txt", false));
  EXPECT_FALSE(file.Create("Q:\\unmapped.txt", false));
}

TEST_F(FileTest, ReleasedHandleOutlivesTheObject) {
  int descriptor = -1;
  {
    // The inner block destroys the object before the descriptor is used, which proves that the
    // destructor leaves a released descriptor open.
    File file;
    ASSERT_TRUE(file.Create(sandbox.InDrive("zip.bin").c_str(), true));
    EXPECT_GE(file.NativeHandle(), 0);
    // From here the caller owns the descriptor and must close it; the object behaves like one that
    // was never opened.
    descriptor = file.ReleaseHandle();
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.NativeHandle(), -1);
  }
  ASSERT_GE(descriptor, 0);
  EXPECT_EQ(write(descriptor, "zip", 3), 3);
  EXPECT_EQ(close(descriptor), 0);
  EXPECT_EQ(ReadWhole(sandbox.InDrive("zip.bin")), "zip");
}

TEST_F(FileTest, OpeningAgainClosesThePreviousFile) {
  sandbox.WriteFile("c/a.txt", "a");
  sandbox.WriteFile("c/b.txt", "b");
  File file;
  ASSERT_TRUE(file.OpenRead("C:\\a.txt", false));
  const int first = file.NativeHandle();
  ASSERT_TRUE(file.OpenRead("C:\\b.txt", false));
  char c = 0;
  ASSERT_TRUE(file.Read(&c, 1, nullptr));
  EXPECT_EQ(c, 'b');
  // The system hands out the lowest free descriptor number, so the second open may get the first
  // one's number again. In that case fcntl would describe b.txt and prove nothing about a.txt, so
  // the check runs only when the numbers differ.
  if (first != file.NativeHandle()) {
    EXPECT_EQ(fcntl(first, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
  }
}

class FileSystemTest : public FileTest {};

TEST_F(FileSystemTest, WhatCountsAsAFile) {
  sandbox.WriteFile("c/file.txt", "x");
  sandbox.Folder("c/folder");
  ASSERT_EQ(symlink("nowhere", sandbox.InDrive("dangling").c_str()), 0);
  ASSERT_EQ(symlink(sandbox.InDrive("folder").c_str(), sandbox.InDrive("folderlink").c_str()), 0);
  EXPECT_TRUE(FileSystem::FileExists("C:\\file.txt", false));
  // A file's name is compared exactly; only folders are found whatever their case.
  EXPECT_FALSE(FileSystem::FileExists("C:\\FILE.TXT", false));
  EXPECT_TRUE(FileSystem::FileExists("C:\\dangling", false));
  // A link is judged as an entry of its own here, without looking at where it leads, so even a
  // dangling one counts. A link to a folder therefore answers true both here and in
  // DirectoryExists below.
  EXPECT_TRUE(FileSystem::FileExists("C:\\folderlink", false));
  EXPECT_FALSE(FileSystem::FileExists("C:\\folder", false));
  EXPECT_FALSE(FileSystem::FileExists("C:\\missing", false));
  EXPECT_FALSE(FileSystem::FileExists("Q:\\file.txt", false));
  EXPECT_TRUE(
      FileSystem::FileExists(Korvane::Utils::String(sandbox.InDrive("file.txt").c_str()), true));

  EXPECT_TRUE(FileSystem::DirectoryExists("c:\\Folder", false));
  EXPECT_TRUE(FileSystem::DirectoryExists("c:\\folderlink", false));
  EXPECT_TRUE(FileSystem::DirectoryExists("c:\\", false));
  EXPECT_FALSE(FileSystem::DirectoryExists("c:\\file.txt", false));
  EXPECT_FALSE(FileSystem::DirectoryExists("c:\\missing", false));
}

TEST_F(FileSystemTest, CreateDirectoryOneLevel) {
  EXPECT_TRUE(FileSystem::CreateDirectory("${P}\\decoymodule", false));
  EXPECT_TRUE(std::filesystem::is_directory(sandbox.Data() + "/decoymodule"));
  EXPECT_TRUE(FileSystem::CreateDirectory("${P}\\DecoyModule", false));  // already there
  EXPECT_FALSE(FileSystem::CreateDirectory("${P}\\a\\b", false));        // no parent
  sandbox.WriteFile("data/occupied", "x");
  // An existing folder is accepted as success, but a file occupying the name is not.
  EXPECT_FALSE(FileSystem::CreateDirectory("${P}\\occupied", false));
  // The refused two-level call must not leave its first level behind.
  EXPECT_FALSE(std::filesystem::exists(sandbox.Data() + "/a"));
}

TEST_F(FileSystemTest, MoveFileReplacesTheDestinationInOneStep) {
  const std::string store = sandbox.WriteFile("data/decoy.db", "old store");
  sandbox.WriteFile("data/decoy.db.temp", "new store");
  // A reader that opened the old file keeps seeing it whole: the name is
  // switched, no bytes are copied over it.
  File reader;
  ASSERT_TRUE(reader.OpenRead(store.c_str(), true));
  ASSERT_TRUE(FileSystem::MoveFile("${P}\\decoy.db.temp", "${P}\\decoy.db", false));
  EXPECT_EQ(ReadWhole(store), "new store");
  EXPECT_FALSE(EntryExists(sandbox.Data() + "/decoy.db.temp"));
  char buffer[9];
  // The open descriptor stays with the old file after its name has gone to the new one. Both texts
  // are 9 bytes long, so it is the content that tells them apart.
  ASSERT_TRUE(reader.Read(buffer, 9, nullptr));
  EXPECT_EQ(std::string(buffer, 9), "old store");
}

// Clearing the destination before finding out that the source is missing would lose the old store;
// this test guards that order.
TEST_F(FileSystemTest, MoveFileWithoutSourceChangesNothing) {
  const std::string store = sandbox.WriteFile("data/decoy.db", "old store");
  EXPECT_FALSE(FileSystem::MoveFile("${P}\\missing.temp", "${P}\\decoy.db", false));
  EXPECT_EQ(ReadWhole(store), "old store");
}

TEST_F(FileSystemTest, DeleteFileCases) {
  sandbox.WriteFile("c/decoy.txt", "x");
  const std::string target = sandbox.WriteFile("target.txt", "keep me");
  ASSERT_EQ(symlink(target.c_str(), sandbox.InDrive("link.txt").c_str()), 0);
  sandbox.Folder("c/folder");

  // Only the entry of exactly that name goes: "DECOY.TXT" is another file.
  sandbox.WriteFile("c/DECOY.TXT", "the user's");
  // True means that nothing is at the name afterwards, not that something was removed. "Decoy.txt"
  // matches neither of the two existing spellings, so the call succeeds and both files stay.
  EXPECT_TRUE(FileSystem::DeleteFile("c:\\Decoy.txt", false));
  EXPECT_TRUE(EntryExists(sandbox.InDrive("decoy.txt")));
  EXPECT_TRUE(FileSystem::DeleteFile("c:\\decoy.txt", false));
  EXPECT_FALSE(EntryExists(sandbox.InDrive("decoy.txt")));
  EXPECT_EQ(ReadWhole(sandbox.InDrive("DECOY.TXT")), "the user's");
  EXPECT_TRUE(FileSystem::DeleteFile("c:\\decoy.txt", false));  // nothing there any more
  EXPECT_TRUE(FileSystem::DeleteFile("c:\\nofolder\\x.txt", false));
  // Removal takes the link itself, and the file it leads to keeps its content.
  EXPECT_TRUE(FileSystem::DeleteFile("c:\\link.txt", false));
  EXPECT_FALSE(EntryExists(sandbox.InDrive("link.txt")));
  EXPECT_EQ(ReadWhole(target), "keep me");
  EXPECT_FALSE(FileSystem::DeleteFile("c:\\folder", false));
  EXPECT_TRUE(std::filesystem::is_directory(sandbox.InDrive("folder")));
  // A drive that cannot be resolved is a failure, unlike a missing file or a missing parent folder
  // above.
  EXPECT_FALSE(FileSystem::DeleteFile("Q:\\x", false));
}

// Context for AskVeto: the fixed answer to give and a record of the paths it was asked about.
struct Veto {
  bool answer;
  std::vector<std::string> asked;
};

// The context must point to a live Veto for as long as the deletion runs. The path is copied into
// a string, so the record does not depend on the pointer after the call returns.
bool AskVeto(const char* path, void* context) {
  auto* veto = static_cast<Veto*>(context);
  veto->asked.emplace_back(path);
  return veto->answer;
}

TEST_F(FileSystemTest, DeleteCallbackIsAskedForExistingEntries) {
  sandbox.WriteFile("c/a.txt", "a");
  Veto keep{false, {}};
  EXPECT_FALSE(FileSystem::DeleteFile("C:\\a.txt", false, AskVeto, &keep));
  EXPECT_TRUE(EntryExists(sandbox.InDrive("a.txt")));
  Veto remove{true, {}};
  EXPECT_TRUE(FileSystem::DeleteFile("C:\\a.txt", false, AskVeto, &remove));
  EXPECT_FALSE(EntryExists(sandbox.InDrive("a.txt")));
  // Nothing is left at the name, so the call succeeds without asking: the record of `remove` still
  // holds a single path.
  EXPECT_TRUE(FileSystem::DeleteFile("C:\\a.txt", false, AskVeto, &remove));
  // The callback receives the path as the caller spelled it, not the native one.
  EXPECT_EQ(keep.asked, std::vector<std::string>{"C:\\a.txt"});
  EXPECT_EQ(remove.asked, std::vector<std::string>{"C:\\a.txt"});
}

// What may be at a planted file's name when it is to be removed, and whether
// the removal that expects the planted file takes it.
struct AtTheName {
  const char* name;
  // Runs after the planted file's identity was recorded and before the removal. An ASSERT that
  // fails inside it ends just this function, not the test that called it.
  std::function<void(const std::string& path)> change;
  FileSystem::ConditionalDelete outcome;
  const char* left;  // the content left at the name, nullptr for nothing
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in the namespace of the type. Without it a failure would show raw bytes.
void PrintTo(const AtTheName& entry, std::ostream* out) {
  *out << entry.name;
}

// Truncating keeps the same file at the name and replaces its content. The temporary stream closes
// at the end of the statement, so the content is in the file on return.
void Write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

const AtTheName kAtTheName[] = {
    {"Untouched", [](const std::string&) {}, FileSystem::ConditionalDelete::kDeleted, nullptr},
    {"Gone", [](const std::string& path) { ASSERT_EQ(unlink(path.c_str()), 0); },
     FileSystem::ConditionalDelete::kMissing, nullptr},
    {"SavedByRename",
     [](const std::string& path) {
       // Writing a copy and renaming it over the name puts another file there; the planted one is
       // gone although the name never was empty.
       Write(path + ".tmp", "saved by an editor");
       ASSERT_EQ(rename((path + ".tmp").c_str(), path.c_str()), 0);
     },
     FileSystem::ConditionalDelete::kDifferent, "saved by an editor"},
    {"WrittenInPlace", [](const std::string& path) { Write(path, "written in place"); },
     FileSystem::ConditionalDelete::kDifferent, "written in place"},
    {"AppendedTo",
     [](const std::string& path) {
       // The file itself is still the planted one, but it grows from 7 to 16 bytes, so knowing
       // which file it is does not suffice for an identity.
       std::ofstream(path, std::ios::binary | std::ios::app) << " and more";
     },
     FileSystem::ConditionalDelete::kDifferent, "planted and more"},
    {"ALinkToIt",
     [](const std::string& path) {
       // The planted file lives on unchanged under another name, and reading through the link
       // still gives "planted". The removal must judge the link and not what it leads to.
       ASSERT_EQ(rename(path.c_str(), (path + ".moved").c_str()), 0);
       ASSERT_EQ(symlink((path + ".moved").c_str(), path.c_str()), 0);
     },
     FileSystem::ConditionalDelete::kDifferent, "planted"},
};

class ConditionalDeleteTest : public FileSystemTest,
                              public testing::WithParamInterface<AtTheName> {};

// The removal by path and the removal by name in the folder opened once
// judge the same changes alike.
TEST_P(ConditionalDeleteTest, OnlyThePlantedFileIsTaken) {
  sandbox.Folder("c/Docs");
  const std::string path = sandbox.InDrive("Docs/planted.txt");
  for (const bool inOpenFolder : {false, true}) {
    SCOPED_TRACE(inOpenFolder ? "in the open folder" : "by path");
    // Clears what the previous round left, since CreateNew would refuse an occupied name. Removing
    // a link does not touch its target, hence the second call, and removing a missing path is no
    // error, so the first round passes too.
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".moved");
    File file;
    ASSERT_TRUE(file.CreateNew("C:\\Docs\\planted.txt", false));
    ASSERT_TRUE(file.Write("planted", 7, nullptr));
    Korvane::OS::FileIdentity planted;
    // Taken after the last write, because a later change to the file would make the recorded
    // identity stale.
    ASSERT_TRUE(file.GetIdentity(planted));
    ASSERT_TRUE(file.Close());
    EXPECT_EQ(planted.size, 7u);
    Korvane::OS::FileIdentity byPath;
    // Asking by path once the file is closed must give the same identity as asking through the
    // open file.
    ASSERT_TRUE(FileSystem::GetIdentity("c:\\docs\\planted.txt", byPath, false));
    EXPECT_EQ(byPath, planted);

    Folder folder;
    // Opened before the change is made, so the removal has to look at the name as it is when
    // called, not as it was when the folder was opened.
    ASSERT_TRUE(folder.Open("c:\\docs"));
    GetParam().change(path);
    EXPECT_EQ(inOpenFolder
                  ? folder.DeleteFileIfIdentical("planted.txt", planted)
                  : FileSystem::DeleteFileIfIdentical("c:\\docs\\planted.txt", planted, false),
              GetParam().outcome);
    if (GetParam().left == nullptr) {
      EXPECT_FALSE(EntryExists(path));
    } else {
      EXPECT_EQ(ReadWhole(path), GetParam().left);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, ConditionalDeleteTest, testing::ValuesIn(kAtTheName),
                         [](const testing::TestParamInfo<AtTheName>& test) {
                           // Becomes part of the test's name, so names in the table must be unique
                           // and consist of letters, digits or underscores.
                           return std::string(test.param.name);
                         });

TEST_F(FileSystemTest, IdentityIsOnlyThatOfARegularFileItself) {
  const std::string target = sandbox.WriteFile("c/target.txt", "content");
  ASSERT_EQ(symlink(target.c_str(), sandbox.InDrive("link.txt").c_str()), 0);
  sandbox.Folder("c/folder");
  Korvane::OS::FileIdentity identity;
  ASSERT_TRUE(FileSystem::GetIdentity("C:\\target.txt", identity, false));
  EXPECT_EQ(identity.size, 7u);
  Korvane::OS::FileIdentity other;
  EXPECT_FALSE(FileSystem::GetIdentity("C:\\link.txt", other, false));
  EXPECT_FALSE(FileSystem::GetIdentity("C:\\folder", other, false));
  EXPECT_FALSE(FileSystem::GetIdentity("C:\\missing.txt", other, false));
  // errno is read right after the failing lookup, before another call can overwrite it.
  EXPECT_EQ(errno, ENOENT);
  // A folder at the name is never removed, whatever identity is expected.
  EXPECT_EQ(FileSystem::DeleteFileIfIdentical("C:\\folder", identity, false),
            FileSystem::ConditionalDelete::kDifferent);
  EXPECT_TRUE(std::filesystem::is_directory(sandbox.InDrive("folder")));
  // A missing parent folder counts as a missing file, not as a failed removal.
  EXPECT_EQ(FileSystem::DeleteFileIfIdentical("C:\\nofolder\\x.txt", identity, false),
            FileSystem::ConditionalDelete::kMissing);
}

// Each fault point makes the next call of its operation fail as the system
// call would, with nothing changed on disk; the call after it works again.
struct FaultCase {
  const char* name;
  // Operations may share a point: Create and CreateNew both use kCreate, Write and Resize both use
  // kWrite.
  FaultPoint point;
  // Runs the operation in a sandbox prepared by `prepare`; answers its result.
  std::function<bool(const OsTest::Sandbox&)> operation;
  // True when the disk shows the operation's effect; empty for operations
  // that change nothing on disk.
  std::function<bool(const OsTest::Sandbox&)> done;
};

void PrintTo(const FaultCase& c, std::ostream* out) {
  *out << c.name;
}

// The rows of the table rely on these two files: existing.txt must read "old" after a failed call,
// and moved.temp is the source for MoveFile.
void Prepare(const OsTest::Sandbox& sandbox) {
  sandbox.WriteFile("c/existing.txt", "old");
  sandbox.WriteFile("c/moved.temp", "new");
}

const FaultCase kFaultCases[] = {
    {"Create", FaultPoint::kCreate,
     [](const OsTest::Sandbox&) { return File().Create("C:\\existing.txt", false); },
     [](const OsTest::Sandbox& s) { return ReadWhole(s.Drive() + "/existing.txt").empty(); }},
    {"CreateNew", FaultPoint::kCreate,
     [](const OsTest::Sandbox&) { return File().CreateNew("C:\\new.txt", false); },
     [](const OsTest::Sandbox& s) { return EntryExists(s.Drive() + "/new.txt"); }},
    {"OpenRead", FaultPoint::kOpen,
     [](const OsTest::Sandbox&) {
       // Reads a byte as well, so that success means a usable file and not merely an accepted
       // open.
       File file;
       char c;
       return file.OpenRead("C:\\existing.txt", false) && file.Read(&c, 1, nullptr);
     },
     nullptr},
    {"Write", FaultPoint::kWrite,
     [](const OsTest::Sandbox& s) {
       File file;
       // Starts at a value other than 3, so the comparison below holds only if Write sets the
       // count.
       uint64_t written = 7;
       // Create is not the armed call here, so a failed run still leaves an empty written.txt. The
       // effect is therefore judged by the content "abc" and not by the file's existence.
       const bool opened = file.Create((s.Drive() + "/written.txt").c_str(), true);
       return opened && file.Write("abc", 3, &written) && written == 3;
     },
     [](const OsTest::Sandbox& s) { return ReadWhole(s.Drive() + "/written.txt") == "abc"; }},
    {"Resize", FaultPoint::kWrite,
     [](const OsTest::Sandbox&) {
       File file;
       return file.Create("C:\\sized.bin", false) && file.Resize(100);
     },
     [](const OsTest::Sandbox& s) { return ReadWhole(s.Drive() + "/sized.bin").size() == 100; }},
    {"Flush", FaultPoint::kFlush,
     [](const OsTest::Sandbox&) {
       File file;
       return file.Create("C:\\flushed.bin", false) && file.Flush();
     },
     nullptr},
    {"MoveFile", FaultPoint::kRename,
     [](const OsTest::Sandbox&) {
       return FileSystem::MoveFile("C:\\moved.temp", "C:\\existing.txt", false);
     },
     [](const OsTest::Sandbox& s) {
       // Both halves matter: a copy would give the destination its new content but leave the
       // source in place.
       return ReadWhole(s.Drive() + "/existing.txt") == "new" &&
              !EntryExists(s.Drive() + "/moved.temp");
     }},
    {"DeleteFile", FaultPoint::kDelete,
     [](const OsTest::Sandbox&) { return FileSystem::DeleteFile("C:\\existing.txt", false); },
     [](const OsTest::Sandbox& s) { return !EntryExists(s.Drive() + "/existing.txt"); }},
    {"CreateDirectory", FaultPoint::kMakeDirectory,
     [](const OsTest::Sandbox&) { return FileSystem::CreateDirectory("C:\\made", false); },
     [](const OsTest::Sandbox& s) { return std::filesystem::is_directory(s.Drive() + "/made"); }},
};

// The log callback gets nothing but the record, so the count has to live outside the fixture.
std::atomic<int> warningsLogged{0};

void CountWarnings(const Korvane::Log::Record* record) {
  if (record->level == Korvane::Log::kWarning) ++warningsLogged;
}

class FaultTest : public testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override {
    // Reset before the callback is installed, so warnings from an earlier test are not counted.
    warningsLogged = 0;
    Korvane::Log::fnLogCallback = CountWarnings;
  }
  // The callback is global and would otherwise go on counting in later tests.
  void TearDown() override { Korvane::Log::fnLogCallback = nullptr; }
};

TEST_P(FaultTest, ArmedCallFailsWithNothingDone) {
  const FaultCase& c = GetParam();
  OsTest::Sandbox sandbox;
  Prepare(sandbox);
  // Calling an empty std::function throws, hence the guard. The value before the fault is the
  // baseline that the failed call must not change.
  const bool effectBefore = c.done && c.done(sandbox);

  // Armed after the preparation, so that the operation's own first call at this point is the one
  // that fails.
  Korvane::Platform::ArmFault(c.point, 1);
  // Cleared so that the EIO below must come from the operation. It also has to survive the closing
  // of the File objects that some operations hold.
  errno = 0;
  EXPECT_FALSE(c.operation(sandbox));
  EXPECT_EQ(errno, EIO);
  // The operation reaches its point exactly once. In the Write row the preceding Create belongs to
  // kCreate and does not count.
  EXPECT_EQ(Korvane::Platform::FaultCalls(c.point), 1u);
  EXPECT_EQ(warningsLogged, 1);
  EXPECT_EQ(ReadWhole(sandbox.Drive() + "/existing.txt"), "old");
  if (c.done) {
    EXPECT_EQ(c.done(sandbox), effectBefore);
  }

  // The fault is used up by one call, so the same operation now succeeds without disarming
  // anything, and it adds no warning to the one already logged.
  EXPECT_TRUE(c.operation(sandbox));
  EXPECT_EQ(warningsLogged, 1);
  if (c.done) {
    EXPECT_TRUE(c.done(sandbox));
  }
}

INSTANTIATE_TEST_SUITE_P(Points, FaultTest, testing::ValuesIn(kFaultCases),
                         [](const testing::TestParamInfo<FaultCase>& test) {
                           return std::string(test.param.name);
                         });

TEST_F(FileSystemTest, FaultOnALaterCallSparesTheEarlierOnes) {
  File file;
  ASSERT_TRUE(file.Create("C:\\three.txt", false));
  // Calls are counted from the arming: "a" is the first and passes, "b" is the second and fails,
  // "c" works again.
  Korvane::Platform::ArmFault(FaultPoint::kWrite, 2);
  EXPECT_TRUE(file.Write("a", 1, nullptr));
  EXPECT_FALSE(file.Write("b", 1, nullptr));
  EXPECT_TRUE(file.Write("c", 1, nullptr));
  file.Close();
  // The failed write must not advance the position either, or a zero byte would stand between the
  // two letters.
  EXPECT_EQ(ReadWhole(sandbox.InDrive("three.txt")), "ac");
}

}  // namespace
