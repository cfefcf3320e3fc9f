#include "engine/decoy_engine.h"

#include "engine/decoy_removal.h"
#include "engine/registry/registry.h"
#include "korvane/log.h"
#include "korvane/path.h"

namespace QMT::Module {
namespace {

using Korvane::Collections::Array;
using Korvane::Types::UInt128;
using Korvane::Utils::String;

// What a decoy query looks for in a folder's list.
struct NameQuery {
  String name;
  bool folderHasDecoys = false;
};

// The file name of a recorded decoy path (the text after its last
// separator), or null when it has none.
const char* FileNamePart(const String& path) {
  const char* text = path.GetText();
  if (text == nullptr) return nullptr;
  const char* name = text;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == '\\' || *c == '/') name = c + 1;
  }
  return *name == '\0' || name == text ? nullptr : name;
}

// Deletes the decoy files one registry record lists, each only while it is
// the file planted (see "engine/decoy_removal.h"); `context` is the
// engine's PlantedIdentities.
bool DeleteListedFiles(unsigned int /*visit*/, unsigned int /*key*/, const Array<String>& decoys,
                       void* context) {
  RemoveListedDecoys(decoys, *static_cast<PlantedIdentities*>(context));
  return true;
}

}  // namespace

DecoyEngine::~DecoyEngine() {
  Close();
}

bool DecoyEngine::OpenRegistry() {
  const String registryPath = Registry::FilePath(true);
  if (!Registry::Open(*this, registryPath.GetText())) {
    KLOG_ERROR("registry cannot be opened", registryPath);
    return false;
  }
  return true;
}

bool DecoyEngine::RemoveAllDecoys() {
  Enumerate(AdaptPlainCallback(&DeleteListedFiles), &plantedIdentities, true);
  // Files kept at a decoy's name leave the registry with the rest.
  Clear();
  plantedIdentities.Clear();
  Save();
  return true;
}

bool DecoyEngine::FolderKeyOf(const String& lowerCasedPath, UInt128& key) {
  String folder;
  if (!Korvane::OS::Path::CopyDirectoryName(lowerCasedPath, folder, false)) return false;
  key = Registry::FolderKey(folder.GetText());
  return true;
}

bool DecoyEngine::MatchDecoyPath(String eventPath) {
  Korvane::OS::Path::FoldForComparison(eventPath);
  UInt128 key;
  if (!FolderKeyOf(eventPath, key)) {
    KLOG_INFO("path has no folder", eventPath);
    return false;
  }
  // The folder's list is read in place under the store's mutex.
  const bool hit = Inspect(
      key,
      [](const StringList& decoys, void* wanted) {
        return decoys.Contains(*static_cast<const String*>(wanted));
      },
      &eventPath);
  if (hit) {
    KLOG_INFO("path is a decoy", eventPath);
  } else {
    KLOG_INFO("path is not a decoy", eventPath);
  }
  return hit;
}

std::shared_ptr<const String> DecoyEngine::CurrentKeyId() const {
  std::lock_guard<std::mutex> lock(keyIdMutex);
  return keyId;
}

String DecoyEngine::KeyId() const {
  const std::shared_ptr<const String> current = CurrentKeyId();
  return current ? *current : String("");
}

bool DecoyEngine::MatchDecoyName(String eventPath) {
  const std::shared_ptr<const String> currentKeyId = CurrentKeyId();
  // Decoy names carry the key identifier lower-cased, so a key identifier
  // with capitals is looked for without regard to case.
  const bool carriesKeyId =
      currentKeyId ? eventPath.Contains(*currentKeyId, true) : !eventPath.IsNull();
  if (!carriesKeyId) {
    KLOG_INFO("path does not carry the key identifier", eventPath);
    return false;
  }
  Korvane::OS::Path::FoldForComparison(eventPath);
  UInt128 key;
  if (!FolderKeyOf(eventPath, key)) {
    KLOG_INFO("path has no folder", eventPath);
    return false;
  }
  NameQuery query;
  if (!Korvane::OS::Path::CopyFileName(eventPath, query.name, false)) {
    KLOG_INFO("path has no file name", eventPath);
    return false;
  }
  // The folder's list is read in place under the store's mutex; an entry's
  // file name is what follows its last separator.
  const bool hit = Inspect(
      key,
      [](const StringList& decoys, void* context) {
        auto* wanted = static_cast<NameQuery*>(context);
        wanted->folderHasDecoys = decoys.Count() > 0;
        return decoys.AnyOf([wanted](const String& entry) {
          const char* name = FileNamePart(entry);
          return name != nullptr && wanted->name.Equals(name, false);
        });
      },
      &query);
  if (!query.folderHasDecoys) {
    KLOG_INFO("folder holds no decoy", eventPath);
    return false;
  }
  if (hit) {
    KLOG_INFO("file name is a decoy's", eventPath);
  } else {
    KLOG_INFO("file name is no decoy's", eventPath);
  }
  return hit;
}

}  // namespace QMT::Module
