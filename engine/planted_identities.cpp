/*
 * Keeps a mutex-guarded map from decoy path to file identity, which Record fills and Take empties
 * entry by entry, so a recorded identity is handed out once.
 */
#include "engine/planted_identities.h"

#include <new>

namespace QMT::Module {

bool PlantedIdentities::Record(const Korvane::Utils::String& path,
                               const Korvane::OS::FileIdentity& identity) {
  if (path.IsNull()) return false;
  std::lock_guard<std::mutex> lock(mutex);
  // The module heap answers an exhausted host allocator with bad_alloc.
  try {
    identities.insert_or_assign(std::string(path.GetText(), path.Len()), identity);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool PlantedIdentities::Take(const Korvane::Utils::String& path,
                             Korvane::OS::FileIdentity& identity) {
  if (path.IsNull()) return false;
  std::lock_guard<std::mutex> lock(mutex);
  // The map's transparent comparator accepts a view, so the lookup builds no string.
  const auto found = identities.find(std::string_view(path.GetText(), path.Len()));
  if (found == identities.end()) return false;
  // Copied before the erase, which invalidates the iterator.
  identity = found->second;
  identities.erase(found);
  return true;
}

void PlantedIdentities::Clear() {
  std::lock_guard<std::mutex> lock(mutex);
  identities.clear();
}

}  // namespace QMT::Module
