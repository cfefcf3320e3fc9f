#include "hosts/decoyd/hosting/rules_paths.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>

#include "engine/rules_document/rules_document.h"
#include "korvane/path.h"
#include "qmt/platform.h"

namespace Decoyd {
namespace {

namespace Document = QMT::Module::RulesDocument;

// One string element of a folder list: where its token stands in the text
// (quotes included), the list it belongs to and its decoded value.
struct FolderEntry {
  size_t begin;
  size_t end;
  std::string list;
  std::string value;
};

bool IsFolderList(const std::string& key) {
  return key == Document::kCreateInFolders || key == Document::kIgnoreFolders;
}

// The end of the string token that starts at `at` (its opening quote), past
// the closing quote; the text's size when it never closes.
size_t StringEnd(const std::string& text, size_t at) {
  for (size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

std::string Decoded(const std::string& token) {
  rapidjson::Document value;
  value.Parse(token.c_str(), token.size());
  if (value.HasParseError() || !value.IsString()) return {};
  return std::string(value.GetString(), value.GetStringLength());
}

std::string Encoded(const std::string& value) {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.String(value.data(), static_cast<rapidjson::SizeType>(value.size()));
  return std::string(buffer.GetString(), buffer.GetSize());
}

// Walks the tokens of a JSON text with comments and hands every string
// element of a folder list (at any depth) to `visit`. The text was or will
// be parsed strictly elsewhere; here only its tokens matter.
void ForEachFolderEntry(const std::string& text,
                        const std::function<void(const FolderEntry&)>& visit) {
  struct Frame {
    bool array;
    std::string key;  // for an array: the key it is the value of
  };
  std::vector<Frame> frames;
  std::string lastKey;
  bool valueOfKey = false;  // after ':', until the value starts
  for (size_t at = 0; at < text.size();) {
    const char c = text[at];
    if (c == '/' && at + 1 < text.size() && (text[at + 1] == '/' || text[at + 1] == '*')) {
      const bool line = text[at + 1] == '/';
      const size_t close = line ? text.find('\n', at + 2) : text.find("*/", at + 2);
      at = close == std::string::npos ? text.size() : close + (line ? 1 : 2);
      continue;
    }
    if (c == '"') {
      const size_t end = StringEnd(text, at);
      const std::string value = Decoded(text.substr(at, end - at));
      const bool inObject = !frames.empty() && !frames.back().array;
      if (valueOfKey) {
        valueOfKey = false;
      } else if (inObject) {
        lastKey = value;
      } else if (!frames.empty() && IsFolderList(frames.back().key)) {
        visit({at, end, frames.back().key, value});
      }
      at = end;
      continue;
    }
    if (c == ':') {
      valueOfKey = true;
    } else if (c == '{' || c == '[') {
      frames.push_back({c == '[', c == '[' && valueOfKey ? lastKey : std::string()});
      valueOfKey = false;
    } else if (c == '}' || c == ']') {
      if (!frames.empty()) frames.pop_back();
    } else if (c == ',' || !std::isspace(static_cast<unsigned char>(c))) {
      valueOfKey = false;
    }
    ++at;
  }
}

// The Windows form of the native absolute folder `native`; false when no
// drive root holds it.
bool WindowsFormOf(const std::string& native, std::string& windows) {
  const bool trailing = native.size() > 1 && native.back() == '/';
  const std::string folder = std::filesystem::path(native).lexically_normal().string();
  Korvane::Utils::String mapped;
  const std::string trimmed =
      folder.size() > 1 && folder.back() == '/' ? folder.substr(0, folder.size() - 1) : folder;
  if (!Korvane::OS::Path::ToWindowsPath(trimmed.c_str(), mapped)) return false;
  windows = mapped.GetText();
  if (trailing && windows.back() != '\\') windows += '\\';
  return true;
}

}  // namespace

bool ConvertNativeFolders(const std::string& text, std::string& result, size_t& converted,
                          std::string& error) {
  result.clear();
  converted = 0;
  error.clear();
  size_t copied = 0;
  ForEachFolderEntry(text, [&](const FolderEntry& entry) {
    if (!error.empty() || entry.value.empty() || entry.value[0] != '/') return;
    std::string windows;
    if (!WindowsFormOf(entry.value, windows)) {
      error = "\"" + entry.list + "\" names " + entry.value +
              ", which lies outside every mapped drive (drive C: is the folder " +
              (Korvane::Platform::DriveRoot('C') ? Korvane::Platform::DriveRoot('C') : "?") +
              "; give --drive-root to map it elsewhere)";
      return;
    }
    result.append(text, copied, entry.begin - copied);
    result += Encoded(windows);
    copied = entry.end;
    ++converted;
  });
  if (!error.empty()) return false;
  result.append(text, copied, std::string::npos);
  return true;
}

namespace {

// Calls `visit` with each folder "createInFolders" names (literally, or
// each profile's expansion of an entry with placeholders, as the module
// expands it, so that the folder is named as the profile and its user-dirs
// spell it), in Windows form with its native path (empty when it lies on
// no mapped drive).
void ForEachPlantingFolder(
    const std::string& text,
    const std::function<void(const std::string& windows, const std::string& native)>& visit) {
  const auto each = [&visit](const std::string& windows) {
    Korvane::Utils::String native;
    visit(windows, Korvane::OS::Path::ToNativePath(windows.c_str(), native) ? native.GetText()
                                                                            : std::string());
  };
  ForEachFolderEntry(text, [&each](const FolderEntry& entry) {
    if (entry.list != Document::kCreateInFolders || entry.value.empty()) return;
    if (!Korvane::OS::Path::PathCanBeExpanded(entry.value.c_str())) {
      each(entry.value);
      return;
    }
    std::vector<std::string> expansions;
    Korvane::OS::Path::EnumerateExpandedEnvironmentVariable(
        entry.value.c_str(),
        [](const Korvane::Utils::String&, const Korvane::Utils::String& expanded, void* context) {
          static_cast<std::vector<std::string>*>(context)->push_back(expanded.GetText());
          return true;
        },
        &expansions);
    for (const std::string& folder : expansions) each(folder);
  });
}

}  // namespace

std::vector<std::string> MissingFolders(const std::string& text) {
  std::vector<std::string> missing;
  std::set<std::string> named;
  // One entry per folder, however many rules or entries name it.
  ForEachPlantingFolder(
      text, [&missing, &named](const std::string& windows, const std::string& native) {
        std::error_code ignored;
        if (native.empty()) {
          if (named.insert(windows).second) missing.push_back(windows + " (on no mapped drive)");
        } else if (!std::filesystem::is_directory(native, ignored) && named.insert(native).second) {
          missing.push_back(windows + " (" + native + ")");
        }
      });
  return missing;
}

std::vector<std::string> PlantingFolders(const std::string& text) {
  std::vector<std::string> folders;
  std::set<std::string> named;
  ForEachPlantingFolder(text, [&folders, &named](const std::string&, const std::string& native) {
    std::error_code ignored;
    if (!native.empty() && std::filesystem::is_directory(native, ignored) &&
        named.insert(native).second) {
      folders.push_back(native);
    }
  });
  return folders;
}

}  // namespace Decoyd
