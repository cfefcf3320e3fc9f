// A folder on a backend without folder descriptors (Windows): the folder's
// path is kept, and each operation acts on the path of the name inside it
// through the path-taking calls, which already act as the file's folder
// allows there.
#include <cerrno>
#include <cstring>

#include "framework/src/platform_path.h"
#include "korvane/file_system.h"
#include "korvane/folder.h"
#include "korvane/log.h"
#include "korvane/path.h"

namespace Korvane::OS {
namespace {

bool IsPlainName(const char* name) {
  return name != nullptr && *name != '\0' && std::strpbrk(name, "\\/:") == nullptr &&
         std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// The native path of `name` inside `folder`; false for a name that is no
// single component.
bool PathInside(const Utils::String& folder, const char* name, Utils::String& path) {
  if (!IsPlainName(name)) return false;
  path = folder;
  return !path.IsNull() && Path::Join(path, name, true);
}

}  // namespace

Folder::~Folder() {
  Close();
}

void Folder::Close() {
  opened = false;
}

bool Folder::Open(const char* path, bool native) {
  Close();
  if (path == nullptr || !ResolvePath(path, native, nativePath)) {
    errno = EINVAL;
    return false;
  }
  if (!FileSystem::DirectoryExists(nativePath, true)) {
    errno = ENOENT;
    return false;
  }
  opened = true;
  return true;
}

bool Folder::OpenIn(const Folder& parent, const char* name) {
  Close();
  Utils::String path;
  if (!parent.opened || !PathInside(parent.nativePath, name, path)) {
    errno = EINVAL;
    return false;
  }
  // Found by path, as every operation here is; the letter case is resolved
  // as for the whole path.
  return Open(path, true);
}

bool Folder::RunAsOwner(void (*run)(void*), void* context) const {
  if (!opened) return false;
  run(context);
  return true;
}

bool Folder::FileExists(const char* name) const {
  Utils::String path;
  return opened && PathInside(nativePath, name, path) && FileSystem::FileExists(path, true);
}

bool Folder::GetIdentity(const char* name, FileIdentity& identity) const {
  Utils::String path;
  return opened && PathInside(nativePath, name, path) &&
         FileSystem::GetIdentity(path.GetText(), identity, true);
}

bool Folder::CreateNewFile(const char* name, File& file) const {
  Utils::String path;
  if (!opened || !PathInside(nativePath, name, path)) {
    file.Close();
    file.lastError = EINVAL;
    return false;
  }
  return file.CreateNew(path, true);
}

bool Folder::OpenFileRead(const char* name, File& file) const {
  Utils::String path;
  if (!opened || !PathInside(nativePath, name, path)) {
    file.Close();
    file.lastError = EINVAL;
    return false;
  }
  return file.OpenRead(path, true);
}

FileSystem::ConditionalDelete Folder::DeleteFileIfIdentical(const char* name,
                                                            const FileIdentity& expected) const {
  Utils::String path;
  if (!opened || !PathInside(nativePath, name, path)) {
    errno = EINVAL;
    return FileSystem::ConditionalDelete::kFailed;
  }
  return FileSystem::DeleteFileIfIdentical(path, expected, true);
}

bool Folder::DeleteFile(const char* name) const {
  Utils::String path;
  if (!opened || !PathInside(nativePath, name, path)) {
    errno = EINVAL;
    return false;
  }
  return FileSystem::DeleteFile(path, true);
}

}  // namespace Korvane::OS
