// Placeholders of folder patterns ("%DOCUMENTS%\Work") and their expansion
// into the folders of every user profile.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

#include "framework/src/path_text.h"
#include "korvane/expansion_memo.h"
#include "korvane/file.h"
#include "korvane/log.h"
#include "korvane/path.h"
#include "qmt/platform.h"

namespace Korvane::OS {
namespace {

using Utils::String;

// Where each placeholder (in the order of PathText::kPlaceholders) leads
// inside a profile's home folder.
struct PlaceholderFolder {
  const char* userDirsKey;  // key in user-dirs.dirs, or null
  const char* folder;       // relative to the home folder; "" is the home itself
};

constexpr PlaceholderFolder kPlaceholderFolders[] = {
    {nullptr, ""},                       // %USER%
    {"XDG_DOCUMENTS_DIR", "Documents"},  // %DOCUMENTS%
    {"XDG_DOWNLOAD_DIR", "Downloads"},   // %DOWNLOADS%
    {"XDG_DESKTOP_DIR", "Desktop"},      // %DESKTOP%
    {"XDG_PICTURES_DIR", "Pictures"},    // %PICTURES%
    {nullptr, ".config"},                // %APPDATA%
    {"XDG_MUSIC_DIR", "Music"},          // %MUSIC%
    {"XDG_VIDEOS_DIR", "Videos"},        // %VIDEOS%
    {"XDG_TEMPLATES_DIR", "Templates"},  // %TEMPLATES%
    {"XDG_PUBLICSHARE_DIR", "Public"},   // %PUBLIC%
};
static_assert(std::size(kPlaceholderFolders) == PathText::kPlaceholderCount);

constexpr char kUserDirsFile[] = ".config/user-dirs.dirs";
// user-dirs.dirs holds a handful of short lines; anything beyond is ignored.
constexpr size_t kUserDirsMaxBytes = 8192;
constexpr char kHomeVariable[] = "$HOME";

// Reads up to kUserDirsMaxBytes of a profile's user-dirs.dirs into `text`
// (NUL-terminated); an absent or unreadable file, or anything but a regular
// file, leaves it empty. The file is the profile owner's, so it is opened
// with her identity and never through a link (see "korvane/file.h"). With
// a memo installed, the text is read once per profile and taken from the
// memo afterwards.
void ReadUserDirs(const String& home, const struct stat& homeStatus,
                  char (&text)[kUserDirsMaxBytes + 1]) {
  text[0] = '\0';
  ExpansionMemo* memo = ExpansionMemo::Current();
  const ExpansionMemo::Profile profile{home.GetText(), static_cast<uint64_t>(homeStatus.st_dev),
                                       static_cast<uint64_t>(homeStatus.st_ino),
                                       static_cast<uint32_t>(homeStatus.st_uid)};
  if (memo != nullptr) {
    if (const std::string* kept = memo->Find(profile)) {
      std::memcpy(text, kept->data(), kept->size());
      text[kept->size()] = '\0';
      return;
    }
  }
  String path(home);
  if (!Path::Join(path, kUserDirsFile, true)) return;
  File file;
  uint64_t filled = 0;
  if (file.OpenRead(path, true)) file.Read(text, kUserDirsMaxBytes, &filled);
  text[filled] = '\0';
  if (memo != nullptr) memo->Keep(profile, text, static_cast<size_t>(filled));
}

// `path` with "." and ".." components worked out lexically and no doubled
// or trailing separators.
String Normalized(const char* path) {
  String result("");
  for (const char* cursor = path; *cursor != '\0';) {
    while (*cursor == '/') ++cursor;
    const char* start = cursor;
    while (*cursor != '\0' && *cursor != '/') ++cursor;
    const auto length = static_cast<size_t>(cursor - start);
    if (length == 0 || (length == 1 && start[0] == '.')) continue;
    if (length == 2 && start[0] == '.' && start[1] == '.') {
      const char* text = result.GetText();
      const char* slash = std::strrchr(text, '/');
      result = String(text, slash == nullptr ? 0 : static_cast<int32_t>(slash - text), false);
      continue;
    }
    result.AddChar('/');
    result.Add(start, static_cast<int32_t>(length));
  }
  if (result.IsEmpty()) result.AddChar('/');
  return result;
}

// Finds `KEY="value"` in user-dirs.dirs text and turns the value into a
// native folder. The file names folders either as "$HOME/..." or as an
// absolute path; a backslash takes the next character literally.
bool FolderFromUserDirs(const char* text, const char* key, const String& home, String& folder) {
  const size_t keyLength = std::strlen(key);
  for (const char* line = text; *line != '\0';) {
    const char* lineEnd = std::strchr(line, '\n');
    if (lineEnd == nullptr) lineEnd = line + std::strlen(line);
    const char* cursor = line;
    line = *lineEnd == '\0' ? lineEnd : lineEnd + 1;
    while (cursor < lineEnd && (*cursor == ' ' || *cursor == '\t')) ++cursor;
    if (static_cast<size_t>(lineEnd - cursor) < keyLength + 2 ||
        std::strncmp(cursor, key, keyLength) != 0 || cursor[keyLength] != '=' ||
        cursor[keyLength + 1] != '"') {
      continue;
    }
    cursor += keyLength + 2;
    String value;
    if (!value.Set("")) return false;
    for (; cursor < lineEnd && *cursor != '"'; ++cursor) {
      if (*cursor == '\\' && cursor + 1 < lineEnd) ++cursor;
      if (!value.AddChar(*cursor)) return false;
    }
    if (cursor == lineEnd) continue;  // no closing quote
    const char* valueText = value.GetText();
    const size_t homeLength = sizeof(kHomeVariable) - 1;
    if (std::strncmp(valueText, kHomeVariable, homeLength) == 0 &&
        (valueText[homeLength] == '\0' || valueText[homeLength] == '/')) {
      String result(home);
      if (result.IsNull() || !result.Add(valueText + homeLength)) return false;
      folder = std::move(result);
      return true;
    }
    if (valueText[0] == '/') {
      folder = std::move(value);
      return true;
    }
  }
  return false;
}

// One profile: its home folder and, read on first need, its user-dirs.dirs.
class Profile {
 public:
  Profile(String homeFolder, const struct stat& homeStatus)
      : home(std::move(homeFolder)), homeIdentity(homeStatus) {}

  // The placeholder's folder in Windows form; false when it lies outside
  // every drive.
  bool WindowsFolder(const PlaceholderFolder& placeholder, String& windows) {
    String native;
    // A profile folder that root owns (a shared one anybody may write into)
    // speaks for nobody: whoever wrote its user-dirs.dirs, the folders it
    // would name are not hers to pick for root, so its placeholders keep
    // their usual folders and the file is not read.
    if (placeholder.userDirsKey != nullptr && Owner() != 0) {
      if (!userDirsRead) {
        ReadUserDirs(home, homeIdentity, userDirs);
        userDirsRead = true;
      }
      if (FolderFromUserDirs(userDirs, placeholder.userDirsKey, home, native) &&
          !BelongsToProfile(native)) {
        KLOG_WARNING("user folder not the profile owner's is not used", home, native);
        native = String();
      }
    }
    if (native.IsNull()) {
      native = home;
      if (native.IsNull() ||
          (*placeholder.folder != '\0' && !Path::Join(native, placeholder.folder, true))) {
        return false;
      }
    }
    return Path::ToWindowsPath(native.GetText(), windows);
  }

 private:
  // The profile's owner writes user-dirs.dirs, so a folder it names is used
  // only when it is the owner's own: she owns it or, for a folder not made
  // yet, the nearest folder above it that exists, inside her home or
  // elsewhere; never "/etc", another user's folder or "$HOME/../..".
  bool BelongsToProfile(const String& folder) const {
    String probe = Normalized(folder.GetText());
    struct stat status {};
    while (stat(probe.GetText(), &status) != 0) {
      if (errno != ENOENT || !Path::RemoveLast(probe, true)) return false;
    }
    return S_ISDIR(status.st_mode) && status.st_uid == Owner();
  }

  uid_t Owner() const { return homeIdentity.st_uid; }

  String home;
  struct stat homeIdentity;  // the home folder's, whose owner is the profile's
  bool userDirsRead = false;
  char userDirs[kUserDirsMaxBytes + 1] = {};
};

// The pattern with every placeholder replaced by the profile's folder.
bool ExpandForProfile(const char* pattern, Profile& profile, String& expanded) {
  return PathText::ReplacePlaceholders(
      pattern,
      [&profile](size_t index, String& text) {
        String folder;
        return profile.WindowsFolder(kPlaceholderFolders[index], folder) && text.Add(folder);
      },
      expanded);
}

int SkipDotEntries(const dirent* entry) {
  return entry->d_name[0] != '.';
}

int ByteOrder(const dirent** left, const dirent** right) {
  return std::strcmp((*left)->d_name, (*right)->d_name);
}

}  // namespace

bool Path::EnumerateExpandedEnvironmentVariable(const char* pattern, ExpansionCallback callback,
                                                void* context) {
  if (callback == nullptr || !PathCanBeExpanded(pattern)) return false;
  const String patternText(pattern);
  const String root(Platform::ProfileRoot());
  if (patternText.IsNull() || root.IsNull()) return false;

  dirent** entries = nullptr;
  const int count = scandir(root.GetText(), &entries, SkipDotEntries, ByteOrder);
  if (count < 0) {
    KLOG_WARNING("profile root cannot be listed", root, errno);
    return false;
  }
  bool goOn = true;
  for (int index = 0; index < count; ++index) {
    String home(root);
    struct stat status {};
    if (goOn && Path::Join(home, entries[index]->d_name, true) &&
        stat(home.GetText(), &status) == 0 && S_ISDIR(status.st_mode)) {
      Profile profile(std::move(home), status);
      String expanded;
      if (ExpandForProfile(pattern, profile, expanded)) {
        goOn = callback(patternText, expanded, context);
      }
    }
    std::free(entries[index]);
  }
  std::free(entries);
  return true;
}

}  // namespace Korvane::OS
