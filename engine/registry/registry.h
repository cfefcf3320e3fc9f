// decoy_registry: what a decoy registry file is, described once: where it
// lies, the store parameters it is opened with and the key of a folder. The
// engine that keeps the registry and the programs that only read it
// (decoyd's status, the tests) link this library and the store, not the
// engine.
//
// The registry is a record store with one record per folder that holds
// decoys, keyed by the MD5 digest of the folder's lower-cased path text,
// whose value lists the decoys' lower-cased full paths. Its file is
// "decoy.db" in the folder "decoymodule" of the host data folder "${P}", or
// directly in "${P}" when that folder is missing and cannot be made.
//
// Thread safety: the functions keep no state.
#pragma once

#include <cstdint>
#include <cstring>

#include "korvane/hashes.h"
#include "korvane/log.h"
#include "korvane/string.h"
#include "store/record_store.h"

namespace QMT::Module::Registry {

inline constexpr uint32_t kInitialCapacity = 10;
inline constexpr uint32_t kMaxFolders = 1000;
// The longest folder text (bytes of UTF-8) whose decoys the registry lists:
// any path Windows accepts (32,767 UTF-16 units, each at most 3 bytes of
// UTF-8). A full list of 256 decoy paths in such a folder stays below the
// largest string list the file format holds (0x1900000 bytes).
inline constexpr uint32_t kMaxFolderBytes = 32767 * 3;
// With growth by percentage, the capacity doubles at each growth.
inline constexpr uint32_t kGrowthPercent = 100;
inline constexpr uint32_t kGrowthByPercent = 1;
// Bit 0x1000 is carried in the registry's flag word and selects nothing.
inline constexpr uint32_t kFlags = Korvane::Collections::DB::StoreFlags::SearchBinary |
                                   Korvane::Collections::DB::StoreFlags::SkipBadValues |
                                   Korvane::Collections::DB::StoreFlags::UseMutex | 0x1000;
static_assert(kFlags == 0x1A01);
inline constexpr uint16_t kDataVersion = 3;
inline constexpr uint32_t kReserved = 0xFFFFFFFF;

// The module's warning that a file at a decoy's name is not the decoy it
// planted there (a user's file saved, moved or written over it): the file is
// kept and no longer listed, so it is logged once. Its one argument is the
// decoy's path in Windows form. A host recognises the record by this message
// id (the log record's `msgId`) to tell an administrator.
inline constexpr uint32_t kKeptFileMessageId =
    Korvane::Log::Fnv1a("not the decoy planted at its name: kept and unlisted", false);

// The registry file's path in Windows form. With `createFolder` the folder
// "decoymodule" is made when it is missing (the engine, which writes the
// file); without it a missing folder is left missing (a reader), and either
// way a missing folder puts the file directly in "${P}".
Korvane::Utils::String FilePath(bool createFolder);

// Opens `store` as the registry file at `path` (Windows form), loading it
// when it exists. `extraFlags` join the registry's flags: NoSaveOnClose for
// a reader that must never write the file.
inline bool Open(Korvane::Collections::DB::RecordStore& store, const char* path,
                 uint32_t extraFlags = 0) {
  return store.Open(path, kInitialCapacity, kMaxFolders, kGrowthPercent, kFlags | extraFlags,
                    kDataVersion, 0, nullptr, kGrowthByPercent, kReserved, nullptr);
}

// The record key of a folder: the MD5 digest of its path text, digest bytes
// in order.
inline Korvane::Types::UInt128 FolderKey(const char* folder) {
  Korvane::Hashes::MD5 md5;
  Korvane::Hashes::GenericHash::ComputeFromString(md5, folder);
  Korvane::Types::UInt128 key;
  std::memcpy(&key, md5.GetValue(), sizeof key);
  return key;
}

}  // namespace QMT::Module::Registry
