/*
 * Keeps a small JSON file in the data folder with two lists, the decoys once found on disk and
 * those removed because their folder could not be watched, and uses them to explain why a
 * registered decoy is absent. RecordSightings rewrites the whole file from the registry's folders,
 * carrying earlier sightings over. ReadSightings and ReadUnwatched load the lists back for the
 * caller to hand to StateOf, so one read serves a whole listing. "seen" holds Windows paths and
 * "unwatched" native ones, so each must be looked up with its own kind of path.
 */
#include "hosts/decoyd/cli/decoy_sightings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "content/decoy_form.h"
#include "hosts/decoyd/base/file_io.h"
#include "hosts/decoyd/base/file_replace.h"
#include "qmt/platform.h"

namespace Decoyd {
namespace {

constexpr const char* kFileName = "decoyd-sightings.json";
// A file much larger than any registry's list is no file of ours.
constexpr size_t kMaxBytes = 64 * 1024 * 1024;

}  // namespace

std::string SightingsPath() {
  const char* folder = Korvane::Platform::DataFolder();
  return std::string(folder ? folder : ".") + "/" + kFileName;
}

namespace {

// The strings of the list `key` in the sightings file.
std::set<std::string> ReadList(const char* key) {
  // A file that cannot be read or parsed, or that lacks the list, gives an empty set, the same
  // answer as an empty list.
  std::set<std::string> listed;
  std::string text;
  std::string why;
  if (!ReadRegularFile(AT_FDCWD, SightingsPath(), O_NOFOLLOW, kMaxBytes, text, why)) return listed;
  rapidjson::Document document;
  document.Parse(text.c_str(), text.size());
  if (document.HasParseError() || !document.IsObject()) return listed;
  const rapidjson::Value& root = document;
  const auto list = root.FindMember(key);
  if (list == root.MemberEnd() || !list->value.IsArray()) return listed;
  for (const rapidjson::Value& path : list->value.GetArray()) {
    if (path.IsString()) listed.emplace(path.GetString(), path.GetStringLength());
  }
  return listed;
}

}  // namespace

std::set<std::string> ReadSightings() {
  return ReadList("seen");
}

std::set<std::string> ReadUnwatched() {
  return ReadList("unwatched");
}

bool RecordSightings(const std::vector<RegisteredFolder>& folders, std::string& error,
                     const std::vector<std::string>& unwatched) {
  // Must be read before the file is replaced below: it is the only record of decoys that have
  // since gone from disk.
  const std::set<std::string> before = ReadSightings();
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("seen");
  writer.StartArray();
  std::set<std::string> written;
  for (const RegisteredFolder& folder : folders) {
    for (const RegisteredDecoy& decoy : folder.decoys) {
      // An absent decoy seen earlier stays listed, which is what later makes it kMissing instead
      // of kNotWritten. One the registry no longer names drops out.
      if (!decoy.OnDisk() && before.count(decoy.windowsPath) == 0) continue;
      if (!written.insert(decoy.windowsPath).second) continue;
      writer.String(decoy.windowsPath.data(),
                    static_cast<rapidjson::SizeType>(decoy.windowsPath.size()));
    }
  }
  writer.EndArray();
  writer.Key("unwatched");
  writer.StartArray();
  // Unlike "seen", this list is not carried over from the old file: an empty `unwatched` clears
  // it.
  const std::set<std::string> removed(unwatched.begin(), unwatched.end());
  for (const RegisteredFolder& folder : folders) {
    for (const RegisteredDecoy& decoy : folder.decoys) {
      // A decoy still on disk is left out even if the caller names it.
      if (decoy.OnDisk() || removed.count(decoy.nativePath) == 0) continue;
      writer.String(decoy.nativePath.data(),
                    static_cast<rapidjson::SizeType>(decoy.nativePath.size()));
    }
  }
  writer.EndArray();
  writer.EndObject();
  std::string why;
  if (ReplaceFile(SightingsPath(), std::string(buffer.GetString(), buffer.GetSize()) + "\n", 0600,
                  why)) {
    return true;
  }
  error = "cannot record which decoys were written in " + SightingsPath() + ": " + why;
  return false;
}

namespace {

// True unless what is at `path` can be read and is not of the module's form
// for the path's extension.
bool OfTheModulesForm(const std::string& path) {
  namespace Form = QMT::Module::DecoyForm;
  struct stat status {};
  // lstat judges a symbolic link itself, so a link at the decoy's path counts as replaced.
  if (lstat(path.c_str(), &status) != 0) return true;
  // The size is tested before reading, because a failed read below answers true and would pass an
  // oversized file off as the decoy.
  if (!S_ISREG(status.st_mode) || static_cast<uint64_t>(status.st_size) > Form::kMaxDecoyBytes) {
    return false;
  }
  std::string bytes;
  std::string why;
  if (!ReadRegularFile(AT_FDCWD, path, O_NOFOLLOW, Form::kMaxDecoyBytes, bytes, why)) return true;
  return Form::Matches(Form::KindOfPath(Korvane::Utils::String(path.c_str())),
                       reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

DecoyState StateOf(const RegisteredDecoy& decoy, const std::set<std::string>& seen,
                   bool readContent, const std::set<std::string>& unwatched) {
  if (decoy.OnDisk()) {
    return !readContent || OfTheModulesForm(decoy.nativePath) ? DecoyState::kPresent
                                                              : DecoyState::kReplaced;
  }
  // Tested before `seen`, since a decoy may be in both lists: one sighted earlier and then removed
  // with its unwatched folder is kUnwatched, not kMissing.
  if (unwatched.count(decoy.nativePath) != 0) return DecoyState::kUnwatched;
  return seen.count(decoy.windowsPath) != 0 ? DecoyState::kMissing : DecoyState::kNotWritten;
}

namespace {

// By DecoyState: the word status prints, the JSON key.
constexpr const char* kStateNames[][2] = {{"present", "present"},
                                          {"MISSING", "missing"},
                                          {"NOT WRITTEN", "not_written"},
                                          {"REPLACED, kept", "replaced"},
                                          {"UNWATCHED, removed", "unwatched"}};

}  // namespace

std::vector<std::string> FilesBeside(const RegisteredDecoy& decoy) {
  std::vector<std::string> beside;
  if (decoy.nativePath.empty()) return beside;
  const std::filesystem::path path(decoy.nativePath);
  // For "a.docx" the prefix "a.docx." matches "a.docx.locked", but neither "a.docx" itself nor
  // "a.docx2".
  const std::string prefix = path.filename().string() + ".";
  std::error_code code;
  // With `code` passed, a folder that cannot be opened yields an empty list instead of an
  // exception, and an error midway keeps the names found so far.
  for (std::filesystem::directory_iterator entry(path.parent_path(), code), end;
       !code && entry != end; entry.increment(code)) {
    const std::string name = entry->path().filename().string();
    if (name.size() > prefix.size() && name.starts_with(prefix)) {
      beside.push_back(entry->path().string());
    }
  }
  // Directory order is unspecified; sorting keeps the output stable between runs.
  std::sort(beside.begin(), beside.end());
  return beside;
}

const char* StateWord(DecoyState state) {
  // The enumerator's value is the row index, so the table's rows must follow the order of
  // DecoyState, and a new state needs a row.
  return kStateNames[static_cast<size_t>(state)][0];
}

const char* StateKey(DecoyState state) {
  return kStateNames[static_cast<size_t>(state)][1];
}

}  // namespace Decoyd
