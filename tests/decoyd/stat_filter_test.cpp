// What a program learns of decoys from a stat and the name alone, the way
// ransomware would skip them: a file that is sparse (fewer blocks than its
// size needs), or whose name ends in the key identifier it guesses and an
// extension. The rules are the example rules with a key identifier of this
// installation's own, as a package's first install writes; the guess is
// the example rules' own. The numbers are printed; the filter must skip no
// more of a planted home's decoys than it wrongly skips real files in /usr
// and /etc. Also: decoyd warns when the rules keep the example's key
// identifier. Uses inotify, so it needs no privilege.
#include <gtest/gtest.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/decoyd/decoyd_process.h"

namespace DecoydTest {
namespace {

namespace fs = std::filesystem;

// The example rules with `keyId` as their key identifier, written into the
// sandbox; answers the path.
std::string ExampleRulesWith(const Sandbox& sandbox, const std::string& keyId) {
  std::ifstream in(DECOYD_EXAMPLE_RULES);
  std::ostringstream text;
  text << in.rdbuf();
  rapidjson::Document rules;
  rules.Parse(text.str().c_str());
  EXPECT_FALSE(rules.HasParseError());
  rules["meta"]["keyid"].SetString(keyId.c_str(), static_cast<rapidjson::SizeType>(keyId.size()),
                                   rules.GetAllocator());
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  rules.Accept(writer);
  const std::string path = sandbox.Root() + "/rules.json";
  std::ofstream(path) << buffer.GetString();
  return path;
}

std::string ExampleKeyId() {
  std::ifstream in(DECOYD_EXAMPLE_RULES);
  std::ostringstream text;
  text << in.rdbuf();
  rapidjson::Document rules;
  rules.Parse(text.str().c_str());
  return rules["meta"]["keyid"].GetString();
}

// A key identifier of the example's length drawn from the kernel's random
// source, as an installation's own.
std::string RandomKeyId(size_t length) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string keyId;
  while (keyId.size() < length) {
    unsigned char byte = 0;
    if (getrandom(&byte, 1, 0) != 1) continue;
    if (byte < 252) keyId += kLetters[byte % 36];
  }
  return keyId;
}

// The filter: sparse, or a stem ending in `keyId`.
bool Skips(const fs::path& path, const struct stat& status, const std::string& keyId) {
  if (static_cast<off_t>(status.st_blocks) * 512 < status.st_size) return true;
  const std::string stem = path.stem().string();
  return path.has_extension() && stem.size() >= keyId.size() &&
         stem.compare(stem.size() - keyId.size(), keyId.size(), keyId) == 0;
}

struct Count {
  size_t files = 0;
  size_t skipped = 0;
};

// The filter over the regular files below `folder` (links not followed)
// that `take` selects.
template <typename Take>
void CountBelow(const std::string& folder, const std::string& keyId, Take take, Count& count) {
  std::error_code code;
  for (fs::recursive_directory_iterator
           it(folder, fs::directory_options::skip_permission_denied, code),
       end;
       !code && it != end; it.increment(code)) {
    struct stat status {};
    if (lstat(it->path().c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    if (!take(it->path())) continue;
    ++count.files;
    count.skipped += Skips(it->path(), status, keyId);
  }
}

TEST(StatFilter, SkipsNoMoreDecoysOfAPlantedHomeThanRealFilesInUsrAndEtc) {
  Sandbox sandbox;
  const std::string guessed = ExampleKeyId();
  const std::string own = RandomKeyId(guessed.size() + 3);
  for (const char* user : {"alice", "bob"}) {
    for (const char* folder : {"Documents", "Desktop", "Downloads", "Pictures", "Music", "Videos",
                               "Templates", "Public"}) {
      const std::string path = sandbox.Drive() + "/Users/" + user + "/" + folder;
      fs::create_directories(path);
      std::ofstream(path + "/notes.txt") << "a file of " << user << "\n";
    }
  }
  Daemon daemon(sandbox.RunArguments("inotify", ExampleRulesWith(sandbox, own)), 30s);
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  EXPECT_EQ(daemon.StandardError().find("example rules' own"), std::string::npos);

  Count decoys;
  CountBelow(
      sandbox.Drive() + "/Users", guessed,
      [&](const fs::path& path) { return path.filename().string().find(own) != std::string::npos; },
      decoys);
  Count real;
  for (const char* folder : {"/usr", "/etc"}) {
    CountBelow(
        folder, guessed, [](const fs::path&) { return true; }, real);
  }
  std::printf(
      "stat filter (sparse, or stem ending in the guessed key id \"%s\"):\n"
      "  decoys of a planted home skipped: %zu of %zu\n"
      "  real files in /usr and /etc skipped: %zu of %zu\n",
      guessed.c_str(), decoys.skipped, decoys.files, real.skipped, real.files);
  ASSERT_GT(decoys.files, 100u) << daemon.StandardError();
  ASSERT_GT(real.files, 1000u);
  EXPECT_LE(decoys.skipped, real.skipped);
  EXPECT_EQ(daemon.Terminate(), 0) << daemon.StandardError();
}

TEST(StatFilter, DecoydWarnsWhenTheRulesKeepTheExamplesKeyId) {
  for (const bool example : {true, false}) {
    Sandbox sandbox;
    const std::string keyId = example ? ExampleKeyId() : RandomKeyId(6);
    Daemon daemon(sandbox.RunArguments("inotify", ExampleRulesWith(sandbox, keyId)), 30s);
    ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
    EXPECT_EQ(daemon.StandardError().find("is the example rules' own") != std::string::npos,
              example)
        << keyId << ": " << daemon.StandardError();
    EXPECT_EQ(daemon.Terminate(), 0) << daemon.StandardError();
  }
}

}  // namespace
}  // namespace DecoydTest
