#include "hosts/decoyd/cli/host_setup.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "engine/rules_document/rules_document.h"
#include "hosts/decoyd/base/file_io.h"
#include "hosts/decoyd/base/file_replace.h"
#include "hosts/decoyd/hosting/rules_paths.h"
#include "korvane/path.h"
#include "korvane/tree_container.h"
#include "qmt/platform.h"

namespace Decoyd {
namespace {

// The module reads at most this many bytes and needs the text to end before.
constexpr size_t kRulesBufferBytes = QMT::Module::RulesDocument::kTextBufferBytes;
// Read at most, so that the check below can say how far a file is over
// what the module reads, without reading a file of any size.
constexpr size_t kMaxRulesBytes = 64 * 1024 * 1024;
constexpr const char* kModuleFileName = "libqmt_decoy.so";

std::filesystem::path OwnFolder() {
  std::error_code ignored;
  return std::filesystem::read_symlink("/proc/self/exe", ignored).parent_path();
}

// Reads a rules file without ever waiting on it: a FIFO or a device at the
// path is refused, not opened for a read that may never end.
bool ReadWholeFile(const std::string& path, std::string& text, std::string& error) {
  std::string why;
  if (ReadRegularFile(AT_FDCWD, path, 0, kMaxRulesBytes, text, why)) return true;
  error = "cannot read the rules file " + path + ": " + why;
  return false;
}

// Why `entry` (one folder on the way to the data folder, or a link there)
// would let a user other than root change the registry; empty when it
// would not. `last` is the data folder itself: it must not be writable by
// others at all, while a folder above it may be one with the sticky bit
// (like /tmp), where nobody else can move root's entries.
std::string UntrustedBecause(const std::string& entry, const struct stat& status, bool last) {
  if (status.st_uid != 0) {
    return entry + " is owned by uid " + std::to_string(status.st_uid) + ", not by root";
  }
  if (S_ISLNK(status.st_mode)) return {};
  const bool othersWrite = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (othersWrite && (last || (status.st_mode & S_ISVTX) == 0)) {
    return entry + " can be written by users other than root";
  }
  return {};
}

// Running as root, the data folder and every folder above it (on the path
// as given and on the path its links lead to) must be root's alone, like
// the registry folder beneath it. Folders not made yet are not checked.
bool DataFolderIsRootsOwn(const std::string& folder, std::string& error) {
  const std::filesystem::path given = std::filesystem::path(folder).lexically_normal();
  std::error_code code;
  std::filesystem::path real = std::filesystem::weakly_canonical(given, code);
  if (code) real = given;
  for (const std::filesystem::path& path :
       {given, real, given / "decoymodule", real / "decoymodule"}) {
    std::filesystem::path prefix;
    for (auto part = path.begin(); part != path.end(); ++part) {
      prefix /= *part;
      struct stat status {};
      if (lstat(prefix.c_str(), &status) != 0) break;  // not made yet
      const bool last = std::next(part) == path.end() || prefix == given || prefix == real;
      const std::string why = UntrustedBecause(prefix.string(), status, last);
      if (!why.empty()) {
        error = "refusing the data folder " + folder + ": " + why +
                "; as root, decoyd keeps its registry only in folders no other user can change "
                "(chown root and chmod go-w them, or give another --data-dir)";
        return false;
      }
    }
  }
  return true;
}

// The framework maps absolute native paths; a folder given on the command
// line may be relative to where decoyd was started.
std::string Absolute(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::absolute(path, ignored).lexically_normal().string();
}

}  // namespace

void ApplyPlatformSettings(const Options& options) {
  if (!options.driveRoot.empty()) {
    Korvane::Platform::SetDriveRoot('C', Absolute(options.driveRoot).c_str());
  }
  if (!options.dataFolder.empty()) {
    Korvane::Platform::SetDataFolder(Absolute(options.dataFolder).c_str());
  }
  if (!options.profileRoot.empty()) {
    Korvane::Platform::SetProfileRoot(Absolute(options.profileRoot).c_str());
  }
}

std::string ModuleLibraryPath(const Options& options) {
  if (!options.modulePath.empty()) return options.modulePath;
  const std::filesystem::path own = OwnFolder();
  for (const std::filesystem::path& candidate :
       {own / kModuleFileName, own / ".." / DECOYD_INSTALL_MODULEDIR / kModuleFileName}) {
    std::error_code ignored;
    if (std::filesystem::exists(candidate, ignored)) return candidate.lexically_normal().string();
  }
  return DECOYD_BUILD_MODULE_PATH;
}

bool PrepareDataFolder(std::string& error) {
  const char* folder = Korvane::Platform::DataFolder();
  if (folder == nullptr || folder[0] == '\0') {
    error = "no host data folder is set (give --data-dir or QMT_DATA_DIR)";
    return false;
  }
  const bool root = geteuid() == 0;
  if (root && !DataFolderIsRootsOwn(folder, error)) return false;
  std::error_code code;
  if (!std::filesystem::exists(folder, code)) {
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), code);
    // Only the one running decoyd reads the registry: it lists every
    // user's decoys.
    if (!code && mkdir(folder, 0700) != 0 && errno != EEXIST) {
      code = std::error_code(errno, std::generic_category());
    }
  }
  if (code || !std::filesystem::is_directory(folder, code)) {
    error = std::string("cannot create the data folder ") + folder + ": " +
            (code ? code.message() : "something else is in the way");
    return false;
  }
  // Checked again as it now is: the folders just made included.
  return !root || DataFolderIsRootsOwn(folder, error);
}

bool RulesFilePath(std::string& path, std::string& error) {
  Korvane::Utils::String native;
  if (!Korvane::OS::Path::ToNativePath("C:\\.decoyRules", native)) {
    error = "drive C: is not mapped to a folder (give --drive-root or QMT_DRIVE_C)";
    return false;
  }
  path = native.GetText();
  return true;
}

namespace {

namespace Document = QMT::Module::RulesDocument;

// False with `problem` set when the object `members` has a member whose
// name is not among `known`: the module ignores it, so a misspelt setting
// would silently give way to the defaults. `where` says which object it is.
bool OnlyKnownMembers(const rapidjson::Value& members, std::span<const char* const> known,
                      const std::string& where, std::string& problem) {
  if (!members.IsObject()) return true;
  for (const auto& member : members.GetObject()) {
    const std::string_view name(member.name.GetString(), member.name.GetStringLength());
    const bool isKnown = std::any_of(known.begin(), known.end(),
                                     [&name](const char* candidate) { return name == candidate; });
    if (isKnown) continue;
    problem = "unknown setting '" + std::string(name) + "' " + where;
    if (const char* closest = Document::ClosestName(name, known)) {
      problem += std::string("; did you mean '") + closest + "'?";
    } else {
      problem += "; the known settings there are";
      for (size_t i = 0; i < known.size(); ++i) {
        problem += std::string(i == 0 ? " '" : ", '") + known[i] + "'";
      }
    }
    return false;
  }
  return true;
}

// Every member of the document, of its meta, of each rule, of each rule's
// meta and of each rule's settings is one the module reads.
bool OnlyKnownSettings(const rapidjson::Document& document, std::string& problem) {
  if (!OnlyKnownMembers(document, Document::kDocumentMembers, "in the document", problem)) {
    return false;
  }
  const auto meta = document.FindMember(Document::kMeta);
  if (meta != document.MemberEnd() && !OnlyKnownMembers(meta->value, Document::kDocumentMetaMembers,
                                                        "in the document's meta", problem)) {
    return false;
  }
  const auto rules = document.FindMember(Document::kRules);
  if (rules == document.MemberEnd() || !rules->value.IsArray()) return true;
  size_t number = 0;
  for (const auto& rule : rules->value.GetArray()) {
    const std::string ofRule = "rule " + std::to_string(++number);
    if (!OnlyKnownMembers(rule, Document::kRuleMembers, "in " + ofRule + " (beside its meta)",
                          problem)) {
      return false;
    }
    if (!rule.IsObject()) continue;
    const auto ruleMeta = rule.FindMember(Document::kMeta);
    if (ruleMeta != rule.MemberEnd() &&
        !OnlyKnownMembers(ruleMeta->value, Document::kRuleMetaMembers, "in the meta of " + ofRule,
                          problem)) {
      return false;
    }
    const auto settings = rule.FindMember(Document::kRules);
    if (settings != rule.MemberEnd() &&
        !OnlyKnownMembers(settings->value, Document::kSettings, "in " + ofRule, problem)) {
      return false;
    }
  }
  return true;
}

// CheckRulesFile for the text `text` that the file `path` holds or will hold.
bool CheckRulesText(const std::string& path, const std::string& text, std::string& error) {
  if (text.size() >= kRulesBufferBytes) {
    error = "the rules file " + path + " has " + std::to_string(text.size()) +
            " bytes; the module reads at most " + std::to_string(kRulesBufferBytes - 1);
    return false;
  }
  rapidjson::Document document;
  document.Parse<rapidjson::kParseCommentsFlag | rapidjson::kParseTrailingCommasFlag>(text.c_str());
  if (document.HasParseError()) {
    error = "the rules file " + path + " is not valid JSON (at byte " +
            std::to_string(document.GetErrorOffset()) +
            "): " + rapidjson::GetParseError_En(document.GetParseError());
    return false;
  }
  // The document as the module will see it: the same tree, limits and checks.
  std::vector<char> textCopy(text.begin(), text.end());
  textCopy.push_back('\0');
  std::vector<char> nodes(Document::kNodeStorageBytes);
  std::vector<uint32_t> index(Document::kIndexEntries);
  Korvane::Utils::TreeContainer tree;
  if (!Document::Parse(tree, nodes.data(), index.data(), textCopy.data())) {
    error = "the rules file " + path + " nests objects and lists deeper than " +
            std::to_string(Document::kMaxDepth) + " levels";
    return false;
  }
  std::string problem;
  if (!OnlyKnownSettings(document, problem) || !Document::CheckDocument(tree, problem)) {
    error = "the rules file " + path + " is refused: " + problem + " (see doc/rules.md)";
    return false;
  }
  return true;
}

}  // namespace

bool CheckRulesFile(const std::string& path, std::string& error) {
  std::string text;
  return ReadWholeFile(path, text, error) && CheckRulesText(path, text, error);
}

bool PrepareRulesFile(const std::string& source, std::vector<std::string>& warnings,
                      std::string& error) {
  warnings.clear();
  std::string target;
  if (!RulesFilePath(target, error)) return false;
  const std::string path = source.empty() ? target : source;
  std::string text;
  if (!ReadWholeFile(path, text, error)) return false;
  std::string converted;
  size_t count = 0;
  if (!ConvertNativeFolders(text, converted, count, error)) {
    error = "the rules file " + path + " is refused: " + error;
    return false;
  }
  if (!CheckRulesText(path, converted, error)) return false;
  warnings = MissingFolders(converted);
  std::error_code code;
  const bool installed = std::filesystem::equivalent(path, target, code);
  // The rules name the key identifier that every decoy's name ends in: no
  // user may read them, so an installed file others can read is written
  // again, private.
  struct stat status {};
  const bool secret = stat(target.c_str(), &status) == 0 && (status.st_mode & 077) == 0;
  if (installed && count == 0 && secret) return true;
  std::string why;
  if (ReplaceFile(target, converted, 0600, why)) return true;
  error = "cannot install the rules file as " + target + ": " + why;
  return false;
}

const char* ExampleKeyId() {
  return DECOYD_EXAMPLE_KEY_ID;
}

bool UsesExampleKeyId() {
  std::string path;
  std::string text;
  std::string error;
  if (!RulesFilePath(path, error) || !ReadWholeFile(path, text, error)) return false;
  rapidjson::Document document;
  document.Parse<rapidjson::kParseCommentsFlag | rapidjson::kParseTrailingCommasFlag>(text.c_str());
  if (document.HasParseError() || !document.IsObject()) return false;
  const rapidjson::Value& root = document;
  const auto meta = root.FindMember("meta");
  if (meta == root.MemberEnd() || !meta->value.IsObject()) return false;
  const auto keyId = meta->value.FindMember("keyid");
  return keyId != meta->value.MemberEnd() && keyId->value.IsString() &&
         std::strcmp(keyId->value.GetString(), ExampleKeyId()) == 0;
}

std::vector<std::string> InstalledPlantingFolders() {
  std::string path;
  std::string text;
  std::string error;
  if (!RulesFilePath(path, error) || !ReadWholeFile(path, text, error)) return {};
  return PlantingFolders(text);
}

std::unique_ptr<EventSource> ChooseEventSource(const Options& options, std::string& error) {
  if (options.source == SourceChoice::kInotify) return CreateInotifySource(error);
  const OpenAnswer answer = options.block ? OpenAnswer::kByHandler
                            : options.respond != ResponseAction::kNone
                                ? OpenAnswer::kAfterHandler
                                : OpenAnswer::kOnceIdentified;
  std::unique_ptr<EventSource> fanotify = CreateFanotifySource(answer, error);
  if (fanotify || options.source == SourceChoice::kFanotify || options.block) return fanotify;
  return CreateInotifySource(error);
}

void SeedDecoyNames(const Options& options) {
  unsigned int seed = options.seed;
  if (!options.haveSeed && getrandom(&seed, sizeof seed, 0) != sizeof seed) {
    seed = static_cast<unsigned int>(getpid()) ^ static_cast<unsigned int>(time(nullptr));
  }
  std::srand(seed);
}

}  // namespace Decoyd
