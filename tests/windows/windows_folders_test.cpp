// The Windows build through the loaded DLL, on folders an administrator
// meets: names of every script named literally in the rules, a path longer
// whose decoys lie beyond the old 260-character limit, a service's view of several profiles
// (each with her own folders, some names outside any ANSI code page, one
// redirected in her hive), and a profile whose Documents is a link.
//
// The service's view is the one a SYSTEM host gets; since nothing runs as
// SYSTEM under Wine, QMT_PROFILE_REGISTRY points the module at a key of the
// test's own hive holding a profile list and users' hives made here.
#include <shlobj.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/host/test_host.h"
#include "tests/support/registry_file.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using TestHost::AsRecord;
using TestHost::EventRecordBuilder;

constexpr char kRulesFile[] = "C:\\.decoyRules";
constexpr char kKeyId[] = "u8x";
constexpr wchar_t kStandInKey[] = L"Software\\decoy-tests\\machine";
constexpr wchar_t kShellFolders[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

fs::path Native(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The names of the decoys (files ending in the key identifier) in a folder.
std::set<std::string> DecoysIn(const fs::path& folder) {
  std::set<std::string> decoys;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = Utf8(entry.path().filename());
    if (entry.is_regular_file() && name.find(std::string(kKeyId) + ".") != std::string::npos) {
      decoys.insert(name);
    }
  }
  return decoys;
}

std::string JsonList(const std::vector<std::string>& items) {
  std::string list = "[";
  for (const std::string& item : items) {
    if (list.size() > 1) list += ", ";
    list += "\"";
    for (char c : item) {
      if (c == '\\' || c == '"') list += '\\';
      list += c;
    }
    list += "\"";
  }
  return list + "]";
}

void WriteRules(const std::vector<std::string>& folders) {
  std::ofstream rules(kRulesFile, std::ios::binary);
  rules << R"({ "meta": { "name": "folders", "description": "Windows folders", "author": "tests",
                  "date": "2026-12-22", "keyid": ")"
        << kKeyId << R"(" },
  "rules": [ { "meta": { "name": "listed", "description": "the folders below" },
               "rules": { "extensions": [".txt"], "createInFolders": )"
        << JsonList(folders) << " } } ] }";
}

void SetValue(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& value,
              DWORD type) {
  HKEY opened = nullptr;
  ASSERT_EQ(
      RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &opened, nullptr),
      ERROR_SUCCESS);
  const LONG written =
      RegSetValueExW(opened, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(opened);
  ASSERT_EQ(written, ERROR_SUCCESS);
}

class WindowsFolders : public ::testing::Test {
 protected:
  void TearDown() override {
    hosted.Stop();
    SetEnvironmentVariableW(L"QMT_PROFILE_REGISTRY", nullptr);
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\decoy-tests");
    std::error_code ignored;
    fs::remove(kRulesFile, ignored);
  }

  bool Plant() {
    if (!hosted.Start()) return false;
    hosted.Configure(1);
    return true;
  }

  // An event on `path` is reported.
  void ExpectHit(const fs::path& path) {
    const size_t before = hosted.Reporter().Reports().size();
    const auto event = EventRecordBuilder::Event(40, Utf8(path));
    EXPECT_TRUE(hosted.Module()->OnEvent(AsRecord(event))) << Utf8(path);
    EXPECT_EQ(hosted.Reporter().Reports().size(), before + 1) << Utf8(path);
  }

  // Lists a profile in the stand-in profile list; answers its folder.
  fs::path AddProfile(const std::wstring& identifier, const std::string& user) {
    const fs::path home = files.Path() / "Users" / Native(user);
    fs::create_directories(home / "Documents");
    SetValue(HKEY_CURRENT_USER, std::wstring(kStandInKey) + L"\\ProfileList\\" + identifier,
             L"ProfileImagePath", home.wstring(), REG_EXPAND_SZ);
    return home;
  }

  // Gives a profile's hive a folder of its own: `value` names it in the
  // hive's "User Shell Folders" ("Personal" is Documents).
  void RedirectFolder(const std::wstring& identifier, const wchar_t* value,
                      const std::wstring& folder) {
    SetValue(HKEY_CURRENT_USER,
             std::wstring(kStandInKey) + L"\\Users\\" + identifier + L"\\" + kShellFolders, value,
             folder, REG_EXPAND_SZ);
  }

  void UseStandInRegistry() {
    ASSERT_TRUE(SetEnvironmentVariableW(L"QMT_PROFILE_REGISTRY", kStandInKey));
  }

  TestHost::Sandbox sandbox{TestHost::Sandbox::Profiles::kSystem};
  TestSupport::TempFolder files{"decoy-folders"};
  TestHost::HostedModule hosted;
};

TEST_F(WindowsFolders, LiteralFoldersOfEveryScriptAndLengthGetDecoys) {
  std::vector<fs::path> folders;
  for (const char* name : {"Donn\xc3\xa9"
                           "es",
                           "\xd0\x9e\xd1\x82\xd1\x87\xd1\x91\xd1\x82\xd1\x8b",
                           "\xe5\xb1\xb1\xe7\x94\xb0\xe3\x81\xae\xe6\x9b\xb8\xe9\xa1\x9e",
                           "photos \xf0\x9f\x98\x80"}) {
    folders.push_back(files.Path() / Native(name));
  }
  // A folder of 249 characters, whose decoys' paths are longer than the 260
  // characters the "A" functions take. (The engine keeps at most 254
  // characters of a decoy's folder, as its registry keys them; the
  // framework's own test plants below a 300-character folder.)
  fs::path deep = files.Path();
  while (deep.wstring().size() < 249) {
    deep /= std::string(std::min<size_t>(40, 249 - deep.wstring().size() - 1), 'd');
  }
  folders.push_back(deep);
  ASSERT_EQ(deep.wstring().size(), 249u);
  std::vector<std::string> rules;
  for (const fs::path& folder : folders) {
    fs::create_directories(folder);
    rules.push_back(Utf8(folder));
  }
  WriteRules(rules);
  ASSERT_TRUE(Plant());

  for (const fs::path& folder : folders) {
    const std::set<std::string> decoys = DecoysIn(folder);
    ASSERT_FALSE(decoys.empty()) << "no decoy in " << Utf8(folder);
    ExpectHit(folder / Native(*decoys.begin()));
  }
  hosted.DestroyModule();
  for (const fs::path& folder : folders) {
    EXPECT_EQ(DecoysIn(folder), std::set<std::string>{}) << Utf8(folder);
  }
}

TEST_F(WindowsFolders, AServicePlantsInEveryUsersOwnDocuments) {
  UseStandInRegistry();
  const std::wstring first = L"S-1-5-21-7-8-9-1001";
  const std::wstring second = L"S-1-5-21-7-8-9-1002";
  const fs::path cyrillic =
      AddProfile(first, "\xd0\xb4\xd0\xbc\xd0\xb8\xd1\x82\xd1\x80\xd0\xb8\xd0\xb9");
  const fs::path japanese = AddProfile(second, "\xe5\xb1\xb1\xe7\x94\xb0");
  // The second user keeps her documents elsewhere, as her own hive says.
  const fs::path redirected = japanese / Native("\xe6\x96\x87\xe6\x9b\xb8");
  fs::create_directories(redirected);
  RedirectFolder(second, L"Personal", L"%USERPROFILE%\\" + redirected.filename().wstring());
  // A service account's entry is not a person's profile.
  SetValue(HKEY_CURRENT_USER, std::wstring(kStandInKey) + L"\\ProfileList\\S-1-5-18",
           L"ProfileImagePath", (files.Path() / "systemprofile").wstring(), REG_EXPAND_SZ);
  fs::create_directories(files.Path() / "systemprofile" / "Documents");
  WriteRules({"%DOCUMENTS%"});
  ASSERT_TRUE(Plant());

  const std::set<std::string> cyrillicDecoys = DecoysIn(cyrillic / "Documents");
  const std::set<std::string> redirectedDecoys = DecoysIn(redirected);
  ASSERT_FALSE(cyrillicDecoys.empty());
  ASSERT_FALSE(redirectedDecoys.empty());
  EXPECT_EQ(DecoysIn(japanese / "Documents"), std::set<std::string>{});
  EXPECT_EQ(DecoysIn(files.Path() / "systemprofile" / "Documents"), std::set<std::string>{});
  ExpectHit(cyrillic / "Documents" / Native(*cyrillicDecoys.begin()));
  ExpectHit(redirected / Native(*redirectedDecoys.begin()));

  hosted.DestroyModule();
  EXPECT_EQ(DecoysIn(cyrillic / "Documents"), std::set<std::string>{});
  EXPECT_EQ(DecoysIn(redirected), std::set<std::string>{});
}

// The shell's folder `known` for the caller (the folder is made when the
// prefix has none, so that it can take decoys).
fs::path ShellFolder(const KNOWNFOLDERID& known) {
  PWSTR wide = nullptr;
  fs::path folder;
  if (SHGetKnownFolderPath(known, KF_FLAG_DONT_VERIFY, nullptr, &wide) == S_OK) folder = wide;
  CoTaskMemFree(wide);
  if (!folder.empty()) fs::create_directories(folder);
  return folder;
}

// Every placeholder the Windows build resolves, in an ordinary user's view:
// each leads to the folder the shell reports for the caller, which gets
// decoys that events hit and that go with the module.
TEST_F(WindowsFolders, EveryPlaceholderLeadsToTheShellsFolderForTheUser) {
  struct Placeholder {
    const char* text;
    const KNOWNFOLDERID* known;
  };
  const Placeholder placeholders[] = {
      {"%USER%", &FOLDERID_Profile},        {"%DOCUMENTS%", &FOLDERID_Documents},
      {"%DOWNLOADS%", &FOLDERID_Downloads}, {"%DESKTOP%", &FOLDERID_Desktop},
      {"%PICTURES%", &FOLDERID_Pictures},   {"%APPDATA%", &FOLDERID_RoamingAppData},
      {"%MUSIC%", &FOLDERID_Music},         {"%VIDEOS%", &FOLDERID_Videos},
      {"%TEMPLATES%", &FOLDERID_Templates}, {"%PUBLIC%", &FOLDERID_Public},
  };
  std::vector<std::string> rules;
  std::vector<fs::path> folders;
  for (const Placeholder& placeholder : placeholders) {
    folders.push_back(ShellFolder(*placeholder.known));
    ASSERT_FALSE(folders.back().empty()) << placeholder.text;
    ASSERT_EQ(DecoysIn(folders.back()), std::set<std::string>{}) << placeholder.text;
    rules.push_back(placeholder.text);
  }
  WriteRules(rules);
  ASSERT_TRUE(Plant());
  for (size_t i = 0; i < folders.size(); ++i) {
    const std::set<std::string> decoys = DecoysIn(folders[i]);
    ASSERT_FALSE(decoys.empty()) << placeholders[i].text << " -> " << Utf8(folders[i]);
    ExpectHit(folders[i] / Native(*decoys.begin()));
  }
  hosted.DestroyModule();
  for (size_t i = 0; i < folders.size(); ++i) {
    EXPECT_EQ(DecoysIn(folders[i]), std::set<std::string>{}) << placeholders[i].text;
  }
}

// In a service's view the music, videos and templates placeholders lead to
// each user's own folders: those her hive names, else the usual ones in her
// profile.
TEST_F(WindowsFolders, AServiceFindsEachUsersMusicVideosAndTemplates) {
  UseStandInRegistry();
  const std::wstring redirecting = L"S-1-5-21-7-8-9-1004";
  const std::wstring usual = L"S-1-5-21-7-8-9-1005";
  const fs::path olga = AddProfile(redirecting, "\xd0\xbe\xd0\xbb\xd1\x8c\xd0\xb3\xd0\xb0");
  const fs::path jonas = AddProfile(usual, "jonas");
  struct Folder {
    const char* placeholder;
    const wchar_t* value;      // in "User Shell Folders"
    const char* redirectedTo;  // below the redirecting user's profile
    const char* usualFolder;   // below a profile
  };
  const Folder kinds[] = {
      {"%MUSIC%", L"My Music", "\xd0\x9c\xd1\x83\xd0\xb7\xd1\x8b\xd0\xba\xd0\xb0", "Music"},
      {"%VIDEOS%", L"My Video", "\xd0\x92\xd0\xb8\xd0\xb4\xd0\xb5\xd0\xbe", "Videos"},
      {"%TEMPLATES%", L"Templates", "\xd0\xa8\xd0\xb0\xd0\xb1\xd0\xbb\xd0\xbe\xd0\xbd\xd1\x8b",
       "AppData/Roaming/Microsoft/Windows/Templates"},
  };
  std::vector<std::string> rules;
  for (const Folder& kind : kinds) {
    const fs::path redirected = olga / Native(kind.redirectedTo);
    fs::create_directories(redirected);
    fs::create_directories(olga / kind.usualFolder);
    fs::create_directories(jonas / kind.usualFolder);
    RedirectFolder(redirecting, kind.value, L"%USERPROFILE%\\" + redirected.filename().wstring());
    rules.push_back(kind.placeholder);
  }
  WriteRules(rules);
  ASSERT_TRUE(Plant());
  for (const Folder& kind : kinds) {
    const fs::path redirected = olga / Native(kind.redirectedTo);
    const fs::path usualOfJonas = jonas / fs::path(kind.usualFolder).make_preferred();
    const std::set<std::string> redirectedDecoys = DecoysIn(redirected);
    const std::set<std::string> usualDecoys = DecoysIn(usualOfJonas);
    ASSERT_FALSE(redirectedDecoys.empty()) << kind.placeholder;
    ASSERT_FALSE(usualDecoys.empty()) << kind.placeholder;
    EXPECT_EQ(DecoysIn(olga / kind.usualFolder), std::set<std::string>{}) << kind.placeholder;
    ExpectHit(redirected / Native(*redirectedDecoys.begin()));
    ExpectHit(usualOfJonas / Native(*usualDecoys.begin()));
  }
  hosted.DestroyModule();
  for (const Folder& kind : kinds) {
    EXPECT_EQ(DecoysIn(olga / Native(kind.redirectedTo)), std::set<std::string>{});
    EXPECT_EQ(DecoysIn(jonas / kind.usualFolder), std::set<std::string>{});
  }
}

// A profile whose Documents is a link to another folder: a junction on
// Windows, under Wine the Unix link that scripts/test-windows.sh prepares
// (DECOY_LINK_FIXTURE: "<folder>\link" leads to "<folder>\target"), since
// Wine cannot make junctions.
TEST_F(WindowsFolders, NoDecoyIsPlantedOrRemovedThroughALinkedDocumentsFolder) {
  const char* prepared = std::getenv("DECOY_LINK_FIXTURE");
  if (prepared == nullptr || *prepared == '\0') {
    GTEST_SKIP() << "DECOY_LINK_FIXTURE names no prepared link";
  }
  UseStandInRegistry();
  const std::wstring identifier = L"S-1-5-21-7-8-9-1003";
  const fs::path profile = Native(prepared);
  SetValue(HKEY_CURRENT_USER, std::wstring(kStandInKey) + L"\\ProfileList\\" + identifier,
           L"ProfileImagePath", profile.wstring(), REG_EXPAND_SZ);
  RedirectFolder(identifier, L"Personal", L"%USERPROFILE%\\link");
  const fs::path target = profile / "target";
  std::ofstream(target / "mine.txt") << "the user's own";
  WriteRules({"%DOCUMENTS%"});
  ASSERT_TRUE(Plant());
  EXPECT_EQ(DecoysIn(target), std::set<std::string>{});

  // The registry lists the decoys planned there; a file of the user's in the
  // real folder under each such name stays when the module removes them.
  const auto listed = TestSupport::RegistryDecoys("${P}\\decoymodule\\decoy.db", nullptr);
  ASSERT_TRUE(listed.has_value());
  std::vector<fs::path> usersFiles;
  for (const std::string& decoy : *listed) {
    if (decoy.find("\\link\\") == std::string::npos) continue;
    usersFiles.push_back(target / Native(decoy.substr(decoy.rfind('\\') + 1)));
    std::ofstream(usersFiles.back()) << "the user's own";
  }
  ASSERT_FALSE(usersFiles.empty()) << "no decoy planned through the link";
  hosted.DestroyModule();
  EXPECT_TRUE(fs::exists(target / "mine.txt"));
  for (const fs::path& file : usersFiles) {
    EXPECT_TRUE(fs::exists(file)) << Utf8(file);
    fs::remove(file);
  }
  fs::remove(target / "mine.txt");
}

}  // namespace
