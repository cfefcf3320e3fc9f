/*
 * Builds the registry file's path, falling back to the parent folder when the module's own is
 * unavailable.
 */
#include "engine/registry/registry.h"

#include "korvane/file_system.h"
#include "korvane/path.h"

namespace QMT::Module::Registry {

Korvane::Utils::String FilePath(bool createFolder) {
  Korvane::Utils::String path("${P}");
  Korvane::OS::Path::Join(path, "decoymodule", false);
  const bool folderThere = Korvane::OS::FileSystem::DirectoryExists(path, false) ||
                           (createFolder && Korvane::OS::FileSystem::CreateDirectory(path, false));
  // Drops "decoymodule" again, so the result becomes "decoy.db" directly under "${P}".
  if (!folderThere) Korvane::OS::Path::RemoveLast(path, false);
  Korvane::OS::Path::Join(path, "decoy.db", false);
  return path;
}

}  // namespace QMT::Module::Registry
