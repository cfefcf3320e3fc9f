// Folder names of every script, long paths, private files and links on the
// way to a file, through the framework's file services, on both platforms.
//
// The folders are given in the Windows form the engine uses. On POSIX they
// lie below a sandbox drive C:; on Windows, where drive C: is the system's,
// below a temporary folder of the test's own, named by its full path.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <aclapi.h>
#include <sddl.h>
#include <windows.h>
// The framework's operations carry these names; windows.h makes them macros.
#undef CreateDirectory
#undef DeleteFile
#undef MoveFile
#else
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "korvane/file.h"
#include "korvane/file_system.h"
#include "korvane/path.h"
#include "korvane/string.h"
#include "qmt/platform.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using Korvane::OS::File;
using Korvane::OS::FileSystem;

// A UTF-8 text as a path of the platform.
fs::path Native(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The folder the tests work in, in Windows form ("C:\" on POSIX, the
// temporary folder's path on Windows) and as a platform path.
class NameSandbox {
 public:
  NameSandbox() : folder("korvane-names") {
#if defined(_WIN32)
    windowsBase = Utf8(folder.Path());
    Korvane::Platform::SetDataFolder(Utf8(folder.File("data")).c_str());
#else
    fs::create_directories(folder.File("c"));
    Korvane::Platform::SetDriveRoot('C', folder.File("c").c_str());
    Korvane::Platform::SetDataFolder(folder.File("data").c_str());
    windowsBase = "C:";
#endif
  }
  ~NameSandbox() {
    Korvane::Platform::SetDriveRoot('C', nullptr);
    Korvane::Platform::SetDataFolder(nullptr);
  }

  // `relative` ('\' separated) in Windows form.
  std::string Windows(const std::string& relative) const {
    return windowsBase + "\\" + relative;
  }
  // `relative` ('\' separated) as a platform path.
  fs::path OnDisk(const std::string& relative) const {
    std::string text = relative;
#if !defined(_WIN32)
    for (char& c : text) {
      if (c == '\\') c = '/';
    }
    return folder.File("c") / Native(text);
#else
    return folder.Path() / Native(text);
#endif
  }
  fs::path DataFolder() const {
    return folder.File("data");
  }

 private:
  TestSupport::TempFolder folder;
  std::string windowsBase;
};

// Creates a decoy-like file in `folder` through the framework, checks it is
// on disk under that exact name, and deletes it again.
void PlantAndRemove(const NameSandbox& sandbox, const std::string& folder) {
  const std::string relative = folder + "\\invoice k7.txt";
  File file;
  ASSERT_TRUE(file.CreateNew(sandbox.Windows(relative).c_str())) << relative;
  ASSERT_TRUE(file.Write("decoy", 5, nullptr));
  ASSERT_TRUE(file.Close());
  EXPECT_TRUE(FileSystem::FileExists(sandbox.Windows(relative).c_str()));
  EXPECT_EQ(ReadWhole(sandbox.OnDisk(relative)), "decoy");
  File again;
  ASSERT_TRUE(again.OpenRead(sandbox.Windows(relative).c_str()));
  char text[5] = {};
  uint64_t got = 0;
  EXPECT_TRUE(again.Read(text, sizeof text, &got));
  EXPECT_EQ(std::string(text, got), "decoy");
  again.Close();
  EXPECT_TRUE(FileSystem::DeleteFile(sandbox.Windows(relative).c_str()));
  EXPECT_FALSE(fs::exists(sandbox.OnDisk(relative)));
  EXPECT_TRUE(fs::is_directory(sandbox.OnDisk(folder)));
}

struct NameCase {
  const char* label;
  const char* folder;
};

class FolderNameTest : public testing::TestWithParam<NameCase> {
 protected:
  NameSandbox sandbox;
};

TEST_P(FolderNameTest, FilesArePlantedAndRemovedUnderTheExactName) {
  const std::string folder = GetParam().folder;
  ASSERT_TRUE(FileSystem::CreateDirectory(sandbox.Windows(folder).c_str()));
  EXPECT_TRUE(FileSystem::DirectoryExists(sandbox.Windows(folder).c_str()));
  EXPECT_TRUE(fs::is_directory(sandbox.OnDisk(folder))) << Utf8(sandbox.OnDisk(folder));
  PlantAndRemove(sandbox, folder);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, FolderNameTest,
    testing::Values(NameCase{"Latin1",
                             "Donn\xc3\xa9"
                             "es"},
                    NameCase{"Cyrillic",
                             "\xd0\xb4\xd0\xbc\xd0\xb8\xd1\x82\xd1\x80\xd0\xb8\xd0\xb9"},
                    NameCase{"Cjk", "\xe5\xb1\xb1\xe7\x94\xb0"},
                    NameCase{"Emoji", "photos \xf0\x9f\x98\x80"}),
    [](const testing::TestParamInfo<NameCase>& named) { return std::string(named.param.label); });

TEST(LongPathTest, AFolderPathOfThreeHundredCharactersTakesFiles) {
  NameSandbox sandbox;
  // Components of 40 characters until the folder's full Windows path is
  // longer than 300 characters.
  std::string relative;
  int level = 0;
  while (sandbox.Windows(relative).size() <= 300) {
    if (!relative.empty()) relative += "\\";
    const std::string name = "level " + std::to_string(++level);
    relative += name + std::string(40 - name.size(), 'x');
    ASSERT_TRUE(FileSystem::CreateDirectory(sandbox.Windows(relative).c_str())) << level;
  }
  ASSERT_GT(sandbox.Windows(relative).size(), 300u);
  EXPECT_TRUE(FileSystem::DirectoryExists(sandbox.Windows(relative).c_str()));
  PlantAndRemove(sandbox, relative);
}

// How an event's path is folded before it is compared with a recorded
// decoy path. The folders fold alike on every platform: each capital to its
// small letter where the two are each other's case, as every file system
// that ignores case compares them. The name folds in ASCII on Windows (names
// are recorded as the naming rules make them, lower-cased in ASCII) and
// stays exact elsewhere, where names differ by case.
TEST(FoldForComparisonTest, FoldsFoldersInUnicodeAndNamesAsTheFileSystemCompares) {
  struct Case {
    const char* what;
    const char* folder;
    const char* folded;
  };
  const Case cases[] = {
      {"ASCII", "C:\\Users\\Alice", "c:\\users\\alice"},
      {"Latin-1 accents", "C:\\DONN\u00c9ES", "c:\\donn\u00e9es"},
      {"Latin-1 already lower", "C:\\Donn\u00e9es", "c:\\donn\u00e9es"},
      // The capital sigma folds to the medial sigma; the final sigma, whose
      // capital that is too, stays apart.
      {"Greek sigmas", "C:\\\u039a\u039f\u03a3 \u03ba\u03bf\u03c2",
       "c:\\\u03ba\u03bf\u03c3 \u03ba\u03bf\u03c2"},
      {"Cyrillic", "C:\\Users\\\u0414\u041c\u0418\u0422\u0420\u0418\u0419",
       "c:\\users\\\u0434\u043c\u0438\u0442\u0440\u0438\u0439"},
      // The sharp s has no one-letter capital of its own: "STRASSE" is
      // another name, and its capital U+1E9E stays apart from it.
      {"German sharp s", "C:\\STRA\u00dfE \u1e9e STRASSE", "c:\\stra\u00dfe \u1e9e strasse"},
      // The dotless i and the dotted capital I are no case of I and i:
      // both stay.
      {"Turkish i", "C:\\\u0130stanbul \u0131I", "c:\\\u0130stanbul \u0131i"},
      // A capital whose lower case is longer in UTF-8 (2 -> 3 bytes).
      {"longer lower case", "C:\\\u023a", "c:\\\u2c65"},
      {"CJK and an emoji have no case", "C:\\\u5c71\u7530\\\U0001f600 A",
       "c:\\\u5c71\u7530\\\U0001f600 a"},
      {"bytes that are not UTF-8 fold as ASCII", "C:\\AB\xff\xc3", "c:\\ab\xff\xc3"},
  };
  struct Name {
    const char* name;
    const char* onWindows;
  };
  const Name names[] = {{"REPORT.TXT", "report.txt"}, {"\u00c9T\u00c9.TXT", "\u00c9t\u00c9.txt"}};
  for (const Case& c : cases) {
    for (const Name& n : names) {
      Korvane::Utils::String path((std::string(c.folder) + "\\" + n.name).c_str());
      Korvane::OS::Path::FoldForComparison(path);
#if defined(_WIN32)
      const std::string name = n.onWindows;
#else
      const std::string name = n.name;
#endif
      EXPECT_EQ(std::string(path.GetText()), std::string(c.folded) + "\\" + name) << c.what;
    }
  }
  Korvane::Utils::String null;
  Korvane::OS::Path::FoldForComparison(null);
  EXPECT_TRUE(null.IsNull());
}

#if defined(_WIN32)
// What the private descriptor of a registry file or folder must show.
//
// Wine keeps a file's permissions as a Unix mode and shows the DACL that
// mode maps to: entries for SYSTEM and the owner, nothing for anyone else
// when the mode gives them nothing. Only real Windows keeps the descriptor
// as written: the Administrators' entry and the protection from
// inheritance are checked there alone.
bool RunsUnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

std::vector<std::string> AllowedTrustees(const fs::path& path, bool& isProtected) {
  std::vector<std::string> trustees;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD result =
      GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &descriptor);
  EXPECT_EQ(result, static_cast<DWORD>(ERROR_SUCCESS));
  if (result != ERROR_SUCCESS) return trustees;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  isProtected = (control & SE_DACL_PROTECTED) != 0;
  EXPECT_NE(dacl, nullptr) << "no DACL: everyone has full access";
  for (DWORD index = 0; dacl != nullptr && index < dacl->AceCount; ++index) {
    void* entry = nullptr;
    if (!GetAce(dacl, index, &entry)) continue;
    const auto* header = static_cast<ACE_HEADER*>(entry);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    LPWSTR text = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<PSID>(&allowed->SidStart), &text)) {
      trustees.push_back(Utf8(fs::path(text)));
      LocalFree(text);
    }
  }
  LocalFree(descriptor);
  return trustees;
}

std::string OwnSid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  unsigned char buffer[256];
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
  CloseHandle(token);
  LPWSTR text = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
  const std::string sid = Utf8(fs::path(text));
  LocalFree(text);
  return sid;
}

void ExpectPrivate(const fs::path& path) {
  bool isProtected = false;
  const std::vector<std::string> trustees = AllowedTrustees(path, isProtected);
  const std::string own = OwnSid();
  for (const std::string& trustee : trustees) {
    EXPECT_TRUE(trustee == "S-1-5-18" || trustee == "S-1-5-32-544" || trustee == own)
        << Utf8(path) << " grants access to " << trustee;
  }
  EXPECT_NE(std::find(trustees.begin(), trustees.end(), "S-1-5-18"), trustees.end());
  if (!RunsUnderWine()) {
    EXPECT_TRUE(isProtected) << Utf8(path);
    EXPECT_NE(std::find(trustees.begin(), trustees.end(), "S-1-5-32-544"), trustees.end());
  }
}

TEST(PrivateFileTest, RegistryFileAndFolderAdmitOnlySystemAdministratorsAndTheHost) {
  NameSandbox sandbox;
  // The data folder is missing: making a folder in it makes it too.
  ASSERT_TRUE(FileSystem::CreateDirectory("${P}\\decoymodule"));
  File file;
  ASSERT_TRUE(file.CreateNewPrivate("${P}\\decoymodule\\decoy.db.temp"));
  file.Close();
  ExpectPrivate(sandbox.DataFolder());
  ExpectPrivate(sandbox.DataFolder() / "decoymodule");
  ExpectPrivate(sandbox.DataFolder() / "decoymodule" / "decoy.db.temp");

  // An ordinary file there shows what the mode mapping gives others (under
  // Wine an entry for everyone): the check above can tell the two apart.
  const fs::path plain = sandbox.OnDisk("plain.txt");
  std::ofstream(plain) << "x";
  bool isProtected = false;
  const std::vector<std::string> plainTrustees = AllowedTrustees(plain, isProtected);
  EXPECT_NE(std::find(plainTrustees.begin(), plainTrustees.end(), "S-1-1-0"), plainTrustees.end())
      << "an ordinary file is readable by everyone here";
}

// A folder of the test that is a link: a junction made by the test where the
// system allows it (Windows), else one prepared for it by
// scripts/test-windows.sh (Wine cannot make junctions; it shows a Unix
// symbolic link the same way), named by DECOY_LINK_FIXTURE: "<folder>\link"
// leads to "<folder>\target".
struct LinkFixture {
  std::string folder;  // Windows form
  bool ready = false;
};

bool MakeJunction(const fs::path& link, const fs::path& target) {
  std::error_code error;
  fs::create_directory(link, error);
  HANDLE handle = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const std::wstring substitute = L"\\??\\" + target.wstring();
  const std::wstring print = target.wstring();
  struct {
    DWORD tag;
    WORD dataLength;
    WORD reserved;
    WORD substituteOffset, substituteLength, printOffset, printLength;
    WCHAR paths[1024];
  } buffer{};
  buffer.tag = IO_REPARSE_TAG_MOUNT_POINT;
  buffer.substituteLength = static_cast<WORD>(substitute.size() * sizeof(WCHAR));
  buffer.printOffset = static_cast<WORD>((substitute.size() + 1) * sizeof(WCHAR));
  buffer.printLength = static_cast<WORD>(print.size() * sizeof(WCHAR));
  std::copy(substitute.begin(), substitute.end(), buffer.paths);
  std::copy(print.begin(), print.end(), buffer.paths + substitute.size() + 1);
  buffer.dataLength = static_cast<WORD>(8 + (substitute.size() + print.size() + 2) * sizeof(WCHAR));
  DWORD returned = 0;
  const BOOL set = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, &buffer, 8 + buffer.dataLength,
                                   nullptr, 0, &returned, nullptr);
  CloseHandle(handle);
  if (!set) fs::remove(link, error);
  return set != 0;
}

class LinkTest : public testing::Test {
 protected:
  void SetUp() override {
    const fs::path target = sandbox.OnDisk("target");
    fs::create_directories(target);
    if (MakeJunction(sandbox.OnDisk("link"), target)) {
      folder = sandbox.Windows("");
      folder.pop_back();
      return;
    }
    const char* prepared = std::getenv("DECOY_LINK_FIXTURE");
    if (prepared == nullptr || *prepared == '\0') {
      GTEST_SKIP() << "no junction can be made here and DECOY_LINK_FIXTURE is not set";
    }
    folder = prepared;
  }

  fs::path Target(const std::string& name) const { return Native(folder) / "target" / name; }

  NameSandbox sandbox;
  std::string folder;
};

TEST_F(LinkTest, NothingIsCreatedThroughALinkedFolder) {
  const std::string through = folder + "\\link\\invoice k7.txt";
  File file;
  EXPECT_FALSE(file.CreateNew(through.c_str()));
  EXPECT_FALSE(file.CreateNewPrivate(through.c_str()));
  EXPECT_FALSE(file.Create(through.c_str()));
  EXPECT_FALSE(FileSystem::CreateDirectory((folder + "\\link\\sub").c_str()));
  EXPECT_FALSE(fs::exists(Target("invoice k7.txt")));
  EXPECT_FALSE(fs::exists(Target("sub")));
}

TEST_F(LinkTest, NothingIsDeletedOrMovedThroughALinkedFolder) {
  std::ofstream(Target("mine.txt")) << "the user's own";
  EXPECT_FALSE(FileSystem::DeleteFile((folder + "\\link\\mine.txt").c_str()));
  EXPECT_FALSE(FileSystem::MoveFile((folder + "\\link\\mine.txt").c_str(),
                                    (folder + "\\target\\moved.txt").c_str()));
  EXPECT_EQ(ReadWhole(Target("mine.txt")), "the user's own");
  fs::remove(Target("mine.txt"));
}

TEST_F(LinkTest, TheRealFolderStillTakesFiles) {
  File file;
  ASSERT_TRUE(file.CreateNew((folder + "\\target\\invoice k7.txt").c_str()));
  file.Close();
  EXPECT_TRUE(FileSystem::DeleteFile((folder + "\\target\\invoice k7.txt").c_str()));
  EXPECT_FALSE(fs::exists(Target("invoice k7.txt")));
}
#else
// POSIX keeps the modes 0700 and 0600 instead of a DACL; links are the
// identity tests' (os_identity_test.cpp): as root a link owned by root is
// followed and one owned by a user acts with her identity.
TEST(PrivateFileTest, RegistryFileIsTheOwnersAlone) {
  NameSandbox sandbox;
  fs::create_directories(sandbox.DataFolder());
  File file;
  ASSERT_TRUE(file.CreateNewPrivate("${P}\\decoy.db.temp"));
  file.Close();
  struct stat status {};
  ASSERT_EQ(stat((sandbox.DataFolder() / "decoy.db.temp").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}
#endif

}  // namespace
