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

std::set<std::string> ReadSightings() {
  std::set<std::string> seen;
  std::string text;
  std::string why;
  if (!ReadRegularFile(AT_FDCWD, SightingsPath(), O_NOFOLLOW, kMaxBytes, text, why)) return seen;
  rapidjson::Document document;
  document.Parse(text.c_str(), text.size());
  if (document.HasParseError() || !document.IsObject()) return seen;
  const rapidjson::Value& root = document;
  const auto list = root.FindMember("seen");
  if (list == root.MemberEnd() || !list->value.IsArray()) return seen;
  for (const rapidjson::Value& path : list->value.GetArray()) {
    if (path.IsString()) seen.emplace(path.GetString(), path.GetStringLength());
  }
  return seen;
}

bool RecordSightings(const std::vector<RegisteredFolder>& folders, std::string& error) {
  const std::set<std::string> before = ReadSightings();
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  writer.Key("seen");
  writer.StartArray();
  std::set<std::string> written;
  for (const RegisteredFolder& folder : folders) {
    for (const RegisteredDecoy& decoy : folder.decoys) {
      if (!decoy.OnDisk() && before.count(decoy.windowsPath) == 0) continue;
      if (!written.insert(decoy.windowsPath).second) continue;
      writer.String(decoy.windowsPath.data(),
                    static_cast<rapidjson::SizeType>(decoy.windowsPath.size()));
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
  if (lstat(path.c_str(), &status) != 0) return true;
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
                   bool readContent) {
  if (decoy.OnDisk()) {
    return !readContent || OfTheModulesForm(decoy.nativePath) ? DecoyState::kPresent
                                                              : DecoyState::kReplaced;
  }
  return seen.count(decoy.windowsPath) != 0 ? DecoyState::kMissing : DecoyState::kNotWritten;
}

namespace {

// By DecoyState: the word status prints, the JSON key.
constexpr const char* kStateNames[][2] = {{"present", "present"},
                                          {"MISSING", "missing"},
                                          {"NOT WRITTEN", "not_written"},
                                          {"REPLACED, kept", "replaced"}};

}  // namespace

std::vector<std::string> FilesBeside(const RegisteredDecoy& decoy) {
  std::vector<std::string> beside;
  if (decoy.nativePath.empty()) return beside;
  const std::filesystem::path path(decoy.nativePath);
  const std::string prefix = path.filename().string() + ".";
  std::error_code code;
  for (std::filesystem::directory_iterator entry(path.parent_path(), code), end;
       !code && entry != end; entry.increment(code)) {
    const std::string name = entry->path().filename().string();
    if (name.size() > prefix.size() && name.starts_with(prefix)) {
      beside.push_back(entry->path().string());
    }
  }
  std::sort(beside.begin(), beside.end());
  return beside;
}

const char* StateWord(DecoyState state) {
  return kStateNames[static_cast<size_t>(state)][0];
}

const char* StateKey(DecoyState state) {
  return kStateNames[static_cast<size_t>(state)][1];
}

}  // namespace Decoyd
