// PlantedIdentities: the identity of each decoy file this process wrote,
// kept in memory beside the registry (whose file format has no room for it)
// by the decoy's registry path.
//
// Removal compares the file at a decoy's name with what was recorded there
// and takes it only while it is the same file of the same size; a decoy
// without a record (planted by an earlier process) is recognised by its
// content instead. Ownership: the engine owns one; entries are copies.
// Thread safety: every operation takes the object's mutex.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "korvane/file_identity.h"
#include "korvane/string.h"

namespace QMT::Module {

class PlantedIdentities {
 public:
  // Records (or replaces) the identity of the decoy at `path`. False when
  // there is no memory for it: removal then goes by content.
  bool Record(const Korvane::Utils::String& path, const Korvane::OS::FileIdentity& identity);
  // Moves the identity recorded for `path` into `identity` and forgets it;
  // false when none is recorded.
  bool Take(const Korvane::Utils::String& path, Korvane::OS::FileIdentity& identity);
  // Forgets every record.
  void Clear();

 private:
  std::mutex mutex;
  std::map<std::string, Korvane::OS::FileIdentity, std::less<>> identities;
};

}  // namespace QMT::Module
