// Reading the decoy registry file the module keeps (decoy.db in the folder
// "decoymodule" of the host data folder, or directly in the data folder when
// that folder could not be made) with the record store library, without
// ever writing it.
//
// Thread safety: none needed; each call opens and releases its own store.
#pragma once

#include <string>
#include <vector>

namespace Decoyd {

struct RegisteredDecoy {
  std::string windowsPath;  // as the registry holds it, lower-case
  std::string nativePath;   // empty when the path maps to no native folder

  // True when the decoy maps to a native path and a file is there.
  bool OnDisk() const;
};

struct RegisteredFolder {
  std::string windowsPath;
  std::string nativePath;
  std::string key;  // the record key as 32 hexadecimal digits
  std::vector<RegisteredDecoy> decoys;
};

// The registry file in Windows form, and its native path.
std::string RegistryWindowsPath();
std::string RegistryNativePath();

// Every folder record of the registry, oldest write first. A missing file is
// an empty registry. False with `error` set when the file cannot be read.
bool ReadRegistry(std::vector<RegisteredFolder>& folders, std::string& error);

}  // namespace Decoyd
