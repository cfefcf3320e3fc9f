// A whole planting run with the example rules, through the loaded module, in
// a sandbox drive with the profiles alice (current user), bob and Public and
// a few hundred files of the users' own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "tests/content/reader_tools.h"
#include "tests/engine/decoy_names.h"
#include "tests/engine/engine_harness.h"

namespace {

namespace fs = std::filesystem;
// Differences answers a list of strings; comparing it with this empty one makes a failed check
// print the entries that differ.
const std::vector<std::string> NoDifference;
using ContentTests::RunCommand;
using ContentTests::ShellQuote;
using EngineTests::FileTree;
using EngineTests::ModuleUnderTest;
using EngineTests::NameGrammar;

constexpr int kUserFileCount = 300;
// The marker sits at the root of the drive and has no extension. It therefore belongs to neither
// rule's grammar or folders, and tests that walk the planted files have to skip it or count it
// separately.
constexpr const char* kMarker = "tolodecoyfile";

// The example rules' two rules as name grammars.
const NameGrammar kDocumentsFirst{EngineTests::kFirstListCharacters,
                                  {"invoice", "statement", "passwords"},
                                  false,
                                  "q7k",
                                  {".docx", ".pdf", ".txt"}};
// The `true` makes the keyword optional, where the documents rule insists on one; `z` is the one
// leading character allowed.
const NameGrammar kDesktopLast{"z", EngineTests::BuiltInKeywords(), true, "q7k", {".xlsx", ".jpg"}};

// Keeps the forward slashes of snapshot paths, so "Users/alice/Documents/x.pdf" gives
// "Users/alice/Documents", the spelling used for the folder keys below. A file at the drive's root
// gives an empty string.
std::string FolderOf(const std::string& relative) {
  return fs::path(relative).parent_path().string();
}
std::string NameOf(const std::string& relative) {
  return fs::path(relative).filename().string();
}

// Looks only from the old snapshot to the new one, so files added since are ignored and it can be
// used while decoys are on the drive. The ASSERT stops the iterator from being dereferenced at the
// end of the map; it leaves this helper only, and the calling test goes on to its next stage.
void ExpectUserFilesIntact(const FileTree& userFiles, const FileTree& now, const char* stage) {
  for (const auto& [path, content] : userFiles) {
    const auto found = now.find(path);
    ASSERT_NE(found, now.end()) << stage << ": user file gone: " << path;
    EXPECT_EQ(found->second, content) << stage << ": user file changed: " << path;
  }
}

TEST(DecoyNameGrammar, AcceptsOnlyNamesOfTheGrammar) {
  struct Case {
    const char* name;
    bool matches;
  };
  // One leading character, the 9 of "statement" and 19 of filler make the 29-character body that
  // is still accepted; one filler more makes 30 and must be refused. Both strings are named
  // variables because the table keeps only their c_str() pointers.
  const std::string longest = "~statement" + std::string(19, '_') + "q7k.docx";
  const std::string tooLong = "~statement" + std::string(20, '_') + "q7k.docx";
  const Case cases[] = {
      {"ainvoice_ab 3q7k.pdf", true},
      {"!passwordsq7k.txt", true},  // 10-character body, no filler
      {longest.c_str(), true},      // 29-character body
      {tooLong.c_str(), false},
      {"binvoice_ab 3q7k.pdf", false},  // leading character not allowed
      {"a_invoice_ab3q7k.pdf", false},  // filler before the keyword
      {"ainvoice_ab 3q7k.png", false},  // extension of another rule
      {"ainvoice_ab 3Q7K.pdf", false},  // not lower-case
      {"ainvoice_xyz3q7k.pdf", false},  // x, y, z are no filler
      {"ainv12q7k.pdf", false},         // keyword of another rule
  };
  for (const Case& c : cases) EXPECT_EQ(kDocumentsFirst.Matches(c.name), c.matches) << c.name;
  EXPECT_TRUE(kDesktopLast.Matches("z_ 0a1b2c3d4q7k.jpg"));  // keyword optional
  EXPECT_TRUE(kDesktopLast.Matches("zpresentation__q7k.xlsx"));
  // An optional keyword does not mean an empty body: here nothing but the leading character stands
  // before the key identifier.
  EXPECT_FALSE(kDesktopLast.Matches("zq7k.jpg"));
}

class ExampleRulesRun : public ::testing::Test {
 protected:
  void SetUp() override {
    harness.PlantUserFiles(kUserFileCount);
    harness.WriteRules(EngineTests::ExampleRules());
    // Taken after the user files and rules are written and before the module starts, so whatever
    // appears later counts as the module's doing.
    userFiles = harness.DriveSnapshot();
    // A fatal failure in SetUp keeps the test body from running against a module that did not
    // start.
    ASSERT_TRUE(harness.Start());
  }

  // Plants and answers the relative paths of the files the run added.
  std::set<std::string> Plant() {
    // The comparison is with the SetUp snapshot, not with the previous planting. A second call
    // thus returns everything the module has on the drive, including any decoy the first planting
    // left behind.
    harness.Configure(1);
    return EngineTests::Added(userFiles, harness.DriveSnapshot());
  }

  ModuleUnderTest harness;
  FileTree userFiles;
};

TEST_F(ExampleRulesRun, RegistryListsExactlyTheFilesTheRunCreated) {
  const std::set<std::string> planted = Plant();
  // Without this, a run that planted nothing and saved an empty registry would pass the comparison
  // below.
  ASSERT_TRUE(planted.contains(kMarker));
  const auto registry = EngineTests::ReadRegistry(harness.RegistryFile());
  ASSERT_TRUE(registry.has_value()) << "the registry file does not load";
  std::set<std::string> plantedAsListed;
  for (const std::string& file : planted) {
    // The `true` asks for the lower-case spelling, which is how the registry lists its paths.
    plantedAsListed.insert(EngineTests::WindowsPath(file, true));
  }
  // Set equality checks both directions: a decoy missing from the registry fails, and so does a
  // listed path that the run did not create.
  EXPECT_EQ(*registry, plantedAsListed);
}

TEST_F(ExampleRulesRun, NamesFollowTheirRulesAndFoldersAreTheRulesTargets) {
  const std::set<std::string> planted = Plant();
  // Rule 1: every profile's documents and downloads except Public's; rule 2
  // (onlyCurrentUser): alice's desktop and the literal shared folder.
  std::map<std::string, const NameGrammar*> grammarOfFolder;
  for (const char* user : {"alice", "bob"}) {
    for (const char* folder : {"Documents", "Downloads"}) {
      grammarOfFolder[std::string("Users/") + user + "/" + folder] = &kDocumentsFirst;
    }
  }
  grammarOfFolder["Users/alice/Desktop"] = &kDesktopLast;
  grammarOfFolder["Shared"] = &kDesktopLast;

  std::map<std::pair<std::string, std::string>, int> decoysPerFolderAndExtension;
  for (const std::string& file : planted) {
    if (file == kMarker) continue;
    const auto grammar = grammarOfFolder.find(FolderOf(file));
    // Fatal, because the next lines dereference the iterator.
    ASSERT_NE(grammar, grammarOfFolder.end()) << "decoy outside the rules' folders: " << file;
    EXPECT_TRUE(grammar->second->Matches(NameOf(file))) << file;
    ++decoysPerFolderAndExtension[{FolderOf(file), grammar->second->ExtensionOf(NameOf(file))}];
  }
  for (const auto& [folder, grammar] : grammarOfFolder) {
    for (const std::string& extension : grammar->extensions) {
      // Indexing the map yields 0 for a pair never counted, so a folder that lacks one of its
      // rule's extensions fails here. Four folders with three extensions and two folders with two
      // make 16 pairs, hence 16 to 32 decoys beside the marker.
      const int count = decoysPerFolderAndExtension[{folder, extension}];
      EXPECT_TRUE(count == 1 || count == 2) << folder << " " << extension << ": " << count;
    }
  }
}

TEST_F(ExampleRulesRun, PdfDecoysPassThePdfReaders) {
  DECOY_SKIP_WITHOUT_READERS();
  int checked = 0;
  for (const std::string& file : Plant()) {
    if (!file.ends_with(".pdf")) continue;
    const std::string native = ShellQuote(harness.DriveRoot() + "/" + file);
    const auto check = RunCommand("qpdf --check " + native);
    // qpdf also exits with a non-zero status for mere warnings, so 0 rules out files that it could
    // read only after repairing them.
    EXPECT_EQ(check.exitCode, 0) << file << "\n" << check.output;
    const auto info = RunCommand("pdfinfo " + native);
    EXPECT_EQ(ContentTests::ReportField(info.output, "Pages"), "2") << file << "\n" << info.output;
    ++checked;
  }
  // Guards against a loop that met no PDF at all and so checked nothing.
  EXPECT_GE(checked, 4);  // at least one per documents and downloads folder
}

TEST_F(ExampleRulesRun, DocxDecoysPassTheArchiveAndDocumentReaders) {
  DECOY_SKIP_WITHOUT_READERS();
  ASSERT_NE(std::string(DECOY_DOCX_PYTHON), "")
      << "no interpreter with python-docx (Debian: python3-docx)";
  int checked = 0;
  for (const std::string& file : Plant()) {
    if (!file.ends_with(".docx")) continue;
    const std::string native = ShellQuote(harness.DriveRoot() + "/" + file);
    // The -t option unpacks each member in memory and compares its checksum, which finds damage
    // that a look at the directory alone would miss.
    const auto archive = RunCommand("unzip -tq " + native);
    EXPECT_EQ(archive.exitCode, 0) << file << "\n" << archive.output;
    const auto document = RunCommand(std::string(DECOY_DOCX_PYTHON) +
                                     " -c 'import docx,sys\n"
                                     "d = docx.Document(sys.argv[1])\n"
                                     "print(len(d.paragraphs), len(d.paragraphs[0].text))' " +
                                     native);
    // Expects one paragraph of 123 characters. The exit code needs no check of its own, since a
    // script that fails never prints this line.
    EXPECT_EQ(document.output, "1 123\n") << file;
    ++checked;
  }
  EXPECT_GE(checked, 4);
}

TEST_F(ExampleRulesRun, OtherDecoysAreRandomTextPaddedToTheirSize) {
  int checked = 0;
  for (const std::string& file : Plant()) {
    if (file.ends_with(".pdf") || file.ends_with(".docx")) continue;
    const std::string content = EngineTests::ReadWholeFile(harness.NativePath(file));
    // Fatal, because the scan below reads the first 4096 bytes without checking the length. The
    // accepted sizes are 100000 plus 0 to 32767.
    ASSERT_GE(content.size(), 100000u) << file;
    EXPECT_LE(content.size(), 132767u) << file;
    // The cast matters: isalnum is undefined for negative values, which a plain char can hold when
    // a decoy contains unexpected bytes.
    const bool textIsAlphanumeric =
        std::all_of(content.begin(), content.begin() + 4096,
                    [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
    EXPECT_TRUE(textIsAlphanumeric) << file;
    // Finding no other byte from offset 4096 on means that the rest of the file is zero padding.
    EXPECT_EQ(content.find_first_not_of('\0', 4096), std::string::npos) << file;
    ++checked;
  }
  // That is 1 marker, 4 folders with a .txt, and 2 folders with 2 extensions each: at least 9. The
  // marker has to meet the same content rules as the decoys.
  EXPECT_GE(checked, 1 + 4 + 2 * 2);  // marker, .txt, .xlsx and .jpg decoys
}

TEST_F(ExampleRulesRun, EveryDecoyIsAHitAndNoUserFileIs) {
  const std::set<std::string> planted = Plant();
  for (const std::string& file : planted) {
    // The path keeps its upper-case letters here, as in "Users", though the registry lists it in
    // lower case, so the lookup has to ignore case.
    EXPECT_TRUE(harness.Touch(EngineTests::WindowsPath(file))) << file;
  }
  for (const auto& [file, content] : userFiles) {
    EXPECT_FALSE(harness.Touch(EngineTests::WindowsPath(file))) << file;
  }
  // One report per decoy touched; a report for a user file would raise the count even if Touch had
  // answered false.
  EXPECT_EQ(harness.Reporter().Reports().size(), planted.size());
}

TEST_F(ExampleRulesRun, UserFilesSurviveEveryStageByteForByte) {
  Plant();
  ExpectUserFilesIntact(userFiles, harness.DriveSnapshot(), "after planting");
  EXPECT_TRUE(harness.Module()->Cleanup());
  // No decoy may remain at this stage, so the whole drive is compared; ExpectUserFilesIntact would
  // let leftover files pass.
  EXPECT_EQ(EngineTests::Differences(userFiles, harness.DriveSnapshot()), NoDifference)
      << "after Cleanup";
  harness.Configure(1);
  ExpectUserFilesIntact(userFiles, harness.DriveSnapshot(), "after a second planting");
  // Unlike the call before it, which follows a Cleanup, this one finds decoys in place and has to
  // remove them while planting anew.
  harness.Configure(1);
  ExpectUserFilesIntact(userFiles, harness.DriveSnapshot(), "after mode-1 re-configuration");
  harness.Configure(0);
  EXPECT_EQ(EngineTests::Differences(userFiles, harness.DriveSnapshot()), NoDifference)
      << "after mode-0 re-configuration";
  // Plants once more after mode 0 removed the set, so that destruction has something to take away.
  harness.Configure(1);
  harness.Destroy();
  EXPECT_EQ(EngineTests::Differences(userFiles, harness.DriveSnapshot()), NoDifference)
      << "after destruction";
  // The file outlives the module. It must still load and be empty, or a later start could take a
  // former decoy's path for a current one.
  const auto registry = EngineTests::ReadRegistry(harness.RegistryFile());
  ASSERT_TRUE(registry.has_value());
  EXPECT_TRUE(registry->empty());
}

TEST_F(ExampleRulesRun, EachPlantingReplacesTheWholeSet) {
  const std::set<std::string> first = Plant();
  const std::set<std::string> second = Plant();
  // Only the marker keeps its name; no decoy of the first set is left over.
  std::set<std::string> common;
  // set_intersection needs both ranges sorted, which std::set guarantees.
  std::set_intersection(first.begin(), first.end(), second.begin(), second.end(),
                        std::inserter(common, common.begin()));
  EXPECT_EQ(common, std::set<std::string>{kMarker});
  const auto registry = EngineTests::ReadRegistry(harness.RegistryFile());
  ASSERT_TRUE(registry.has_value());
  // Entries of the first set that stayed in the registry would make it larger than the second set.
  EXPECT_EQ(registry->size(), second.size());
}

// Something already at the marker's path, put there by the user or by an
// attacker racing the module: it is left as it is, not recorded, and not
// removed later; a link is never followed.
TEST(MarkerPathTaken, WhateverIsThereIsLeftAloneAndNotRecorded) {
  enum class Occupant { kUserFile, kLinkToUserFile, kDanglingLink };
  // Links are made as POSIX links; on Windows the module's tests of links
  // use the junction fixture (tests/windows/windows_folders_test.cpp).
#if defined(_WIN32)
  const Occupant occupants[] = {Occupant::kUserFile};
#else
  const Occupant occupants[] = {Occupant::kUserFile, Occupant::kLinkToUserFile,
                                Occupant::kDanglingLink};
#endif
  for (const Occupant occupant : occupants) {
    ModuleUnderTest harness;
    harness.WriteRules(EngineTests::ExampleRules());
    const fs::path marker = harness.NativePath(kMarker);
    // Lies beside the sandbox drive, not on it, so a write through the link would land outside the
    // drive.
    const fs::path target = fs::path(harness.Box().Root()) / "outside" / "victim";
    // The folder has to exist even for the dangling link. Otherwise a module that followed the
    // link could not create the target, and the test would pass without proving anything.
    fs::create_directories(target.parent_path());
    if (occupant == Occupant::kUserFile) {
      std::ofstream(marker, std::ios::binary) << "the user's own";
    } else {
      if (occupant == Occupant::kLinkToUserFile) harness.Box().WriteFile("../outside/victim", "v");
      fs::create_symlink(target, marker);
    }
    // True only for the link to a user file. In the other cases the target must still be absent
    // after planting, which shows that nothing was created through the link.
    const bool targetExisted = fs::exists(target);
    ASSERT_TRUE(harness.Start());
    harness.Configure(1);

    const auto registry = EngineTests::ReadRegistry(harness.RegistryFile());
    ASSERT_TRUE(registry.has_value());
    EXPECT_FALSE(registry->contains("c:\\tolodecoyfile")) << static_cast<int>(occupant);
    // An occupied marker path costs only the marker; the decoys of the rules are still planted and
    // listed.
    EXPECT_FALSE(registry->empty()) << "the rules were not planted";
    EXPECT_EQ(fs::exists(target), targetExisted) << static_cast<int>(occupant);
    if (targetExisted) {
      EXPECT_EQ(EngineTests::ReadWholeFile(target.string()), "v");
    }
    harness.Module()->Cleanup();
    // symlink_status looks at the link itself. A plain exists on the path would follow it and
    // report a dangling link as missing even while it is still there.
    EXPECT_TRUE(fs::exists(fs::symlink_status(marker))) << static_cast<int>(occupant);
    if (occupant == Occupant::kUserFile) {
      EXPECT_EQ(EngineTests::ReadWholeFile(marker.string()), "the user's own");
    }
    // On Windows the marker's place is outside the sandbox.
    fs::remove(marker);
  }
}

}  // namespace
