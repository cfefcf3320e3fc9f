/*
 * Builds a small imitation of a machine's user folders on disk and deletes it again. Create
 * settles on one absolute root, clears what an earlier run left there, writes the mark file and
 * then fills the profiles, recording each ordinary file's path. Remove looks for the same mark
 * before it deletes, so the mark links the two calls. The other paths are derived from the root
 * and mean nothing until Create has set it.
 */
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "hosts/decoyd/demo/demo_sandbox.h"

namespace Decoyd {
namespace {

constexpr const char* kMarkFile = ".decoyd-demo-sandbox";

struct UserFolder {
  const char* folder;
  std::vector<const char*> files;
};

// What an ordinary profile holds; a few dozen files over two profiles.
const UserFolder kProfileContent[] = {
    {"Desktop", {"Meeting notes.txt", "Shopping list.txt", "Todo.txt", "Wallpaper.png"}},
    {"Documents",
     {"Budget.xlsx", "Cover letter.docx", "Lease contract.pdf", "Recipes.txt", "Thesis draft.docx",
      "Tax return.pdf"}},
    {"Downloads", {"Flight tickets.pdf", "Installer notes.txt", "Invoice march.pdf", "Manual.pdf"}},
    {"Pictures", {"Beach.jpg", "Birthday.jpg", "Garden.png", "Mountains.jpg"}},
    {"Music", {"Concert.mp3", "Playlist.m3u"}},
    {"Videos", {"Holiday.mp4"}},
    {"Templates", {"Letter.odt"}},
    {"Public", {"Shared notes.txt"}},
};
const char* const kProfiles[] = {"alice", "bob"};

// Compares whole path components, so /b holds /b/bin/decoyd but not /build/decoyd. A program
// running from inside the build folder gets decoyd-demo there; any other, or one whose own path
// cannot be read, gets a new temporary folder.
std::string DefaultFolder() {
  std::error_code ignored;
  const std::filesystem::path own = std::filesystem::read_symlink("/proc/self/exe", ignored);
  const std::filesystem::path build(DECOYD_BUILD_DIR);
  const auto [mismatch, unused] = std::mismatch(build.begin(), build.end(), own.begin(), own.end());
  if (mismatch == build.end()) return (build / "decoyd-demo").string();
  std::string pattern = (std::filesystem::temp_directory_path() / "decoyd-demo-XXXXXX").string();
  // mkdtemp replaces the X letters inside `pattern` itself; the empty text tells Create that it
  // failed.
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

}  // namespace

bool DemoSandbox::Create(const std::string& folder, std::string& error) {
  root = folder.empty() ? DefaultFolder() : folder;
  if (root.empty()) {
    error = "cannot make a sandbox folder under /tmp";
    return false;
  }
  std::error_code code;
  // Made absolute so that the paths built from it do not depend on the working directory.
  root = std::filesystem::absolute(root, code).lexically_normal().string();
  // A missing or empty folder passes straight through; one with content must carry the mark before
  // it is emptied.
  if (std::filesystem::exists(root, code) && !std::filesystem::is_empty(root, code)) {
    if (!std::filesystem::exists(root + "/" + kMarkFile, code)) {
      error = root + " exists and is not a decoyd demo sandbox; give an empty or new folder";
      return false;
    }
    std::filesystem::remove_all(root, code);
  }
  std::filesystem::create_directories(root, code);
  // Written before the content, so that a sandbox left half made can still be recognised by Remove
  // or by the next run.
  std::ofstream(root + "/" + kMarkFile) << "made by decoyd demo\n";
  for (const char* profile : kProfiles) {
    const std::string home = ProfileRoot() + "/" + profile;
    // The simulated walk skips names that start with a dot, so it does not enter this folder.
    std::filesystem::create_directories(home + "/.config", code);
    for (const UserFolder& content : kProfileContent) {
      const std::string userFolder = home + "/" + content.folder;
      std::filesystem::create_directories(userFolder, code);
      for (const char* name : content.files) {
        const std::string path = userFolder + "/" + name;
        std::ofstream file(path, std::ios::binary);
        file << profile << "'s " << name << "\n";
        for (int line = 0; line < 64; ++line) file << "line " << line << " of an ordinary file\n";
        userFiles.push_back(path);
      }
    }
  }
  // The shared folder the example rules plant into.
  std::filesystem::create_directories(Drive() + "/Shared", code);
  std::filesystem::create_directories(DataFolder(), code);
  if (code) {
    error = "cannot make the sandbox in " + root + ": " + code.message();
    return false;
  }
  return true;
}

void DemoSandbox::Remove() {
  std::error_code ignored;
  // Does nothing before Create has set a root, and a second call finds no mark left.
  if (!root.empty() && std::filesystem::exists(root + "/" + kMarkFile, ignored)) {
    std::filesystem::remove_all(root, ignored);
  }
}

}  // namespace Decoyd
