/*
 * Turns the records of the decoy registry into plain structs holding Windows and native paths.
 * ReadRegistry first probes the file with a plain open, so that a refused permission gets its own
 * message, and then enumerates the store into the caller's vector. A folder's path is not taken
 * from its key but derived from its first decoy. No state is kept between calls.
 */
#include "hosts/decoyd/hosting/registry_view.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "engine/registry/registry.h"
#include "korvane/path.h"
#include "store/record_store.h"

#include "hosts/decoyd/base/descriptor.h"

namespace Decoyd {
namespace {

using Korvane::Collections::DB::RecordStore;
namespace StoreFlags = Korvane::Collections::DB::StoreFlags;

// `exactName` for a file, whose name is compared exactly.
std::string NativeOf(const std::string& windowsPath, bool exactName) {
  Korvane::Utils::String native;
  if (!Korvane::OS::Path::ToNativePath(windowsPath.c_str(), native, exactName)) return {};
  return native.GetText();
}

// Why this user cannot read the registry file, or empty when nothing says
// she cannot (a missing file is an empty registry).
std::string UnreadableBecause(const std::string& nativePath) {
  if (Descriptor(open(nativePath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)).Valid()) return {};
  // Other failures, a missing file among them, are left for the store's own open to judge.
  if (errno != EACCES && errno != EPERM) return {};
  return "permission denied: it lists every user's decoys, so only the user decoyd runs as "
         "(root, for the system-wide daemon) may read it";
}

// Writes the bytes in memory order, two digits each with leading zeros: 0x0a becomes "0a", and 16
// bytes give 32 digits.
std::string HexKey(const Korvane::Types::UInt128& key) {
  uint8_t bytes[sizeof key];
  std::memcpy(bytes, &key, sizeof key);
  std::string text;
  char pair[3];
  for (uint8_t byte : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", byte);
    text += pair;
  }
  return text;
}

}  // namespace

bool RegisteredDecoy::OnDisk() const {
  std::error_code ignored;
  // The error_code overload keeps a failed lookup from throwing; it then counts as not on disk.
  return !nativePath.empty() && std::filesystem::exists(nativePath, ignored);
}

std::string RegistryWindowsPath() {
  // Where the module keeps the file, without making its folder.
  return QMT::Module::Registry::FilePath(false).GetText();
}

std::string RegistryNativePath() {
  return NativeOf(RegistryWindowsPath(), true);
}

bool ReadRegistry(std::vector<RegisteredFolder>& folders, std::string& error) {
  const std::string path = RegistryWindowsPath();
  const std::string unreadable = UnreadableBecause(RegistryNativePath());
  if (!unreadable.empty()) {
    error = "cannot read the decoy registry " + RegistryNativePath() + ": " + unreadable;
    return false;
  }
  RecordStore store;
  // Reading never writes the file back.
  if (!QMT::Module::Registry::Open(store, path.c_str(), StoreFlags::NoSaveOnClose)) {
    error = "cannot read the decoy registry " + RegistryNativePath();
    return false;
  }
  // Cleared only once the store is open, so a failed read leaves the caller's list as it was.
  folders.clear();
  store.Enumerate(
      [&folders](unsigned int, Korvane::Types::UInt128 key,
                 const Korvane::Collections::DB::StringList& value, void*) {
        RegisteredFolder folder;
        folder.key = HexKey(key);
        for (uint32_t i = 0; i < value.Count(); ++i) {
          Korvane::Utils::String decoy;
          if (!value.Get(i, decoy) || decoy.IsNull()) continue;
          folder.decoys.push_back({decoy.GetText(), NativeOf(decoy.GetText(), true)});
        }
        // A record without usable decoys is still listed, with its key but with both paths empty.
        if (!folder.decoys.empty()) {
          Korvane::Utils::String directory;
          if (Korvane::OS::Path::CopyDirectoryName(
                  Korvane::Utils::String(folder.decoys.front().windowsPath.c_str()), directory,
                  false)) {
            folder.windowsPath = directory.GetText();
            // Unlike the decoys' file names, the folder's name is not asked to match exactly.
            folder.nativePath = NativeOf(folder.windowsPath, false);
          }
        }
        folders.push_back(std::move(folder));
        return true;
      },
      nullptr, false);
  store.Close();
  return true;
}

}  // namespace Decoyd
