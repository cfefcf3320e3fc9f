// The memo of profile facts for one expansion of a set of rules.
#include "korvane/expansion_memo.h"

#include <new>
#include <string>

namespace Korvane::OS {
namespace {

// Innermost live memo of this thread, or null. Threads do not see each other's memos.
thread_local ExpansionMemo* installed = nullptr;

}  // namespace

// Memos nest: the new one hides the enclosing memo until it is destroyed. They must therefore end
// in reverse order, on the thread that created them.
ExpansionMemo::ExpansionMemo() : enclosing(installed) {
  installed = this;
}

ExpansionMemo::~ExpansionMemo() {
  installed = enclosing;
}

ExpansionMemo* ExpansionMemo::Current() {
  return installed;
}

std::string ExpansionMemo::KeyOf(const Profile& profile) {
  // The separators keep neighbouring numbers apart: device 1 with inode 23 gives "1:23", device 12
  // with inode 3 gives "12:3".
  std::string key(profile.folder);
  key += '\0';
  key += std::to_string(profile.device);
  key += ':';
  key += std::to_string(profile.inode);
  key += ':';
  key += std::to_string(profile.owner);
  return key;
}

const std::string* ExpansionMemo::Find(const Profile& profile) const noexcept {
  try {
    const auto found = facts.find(KeyOf(profile));
    return found == facts.end() ? nullptr : &found->second;
  } catch (const std::bad_alloc&) {
    // Running out of memory for the key counts as a miss.
    return nullptr;
  }
}

void ExpansionMemo::Keep(const Profile& profile, const char* text, size_t length) noexcept {
  try {
    facts.insert_or_assign(KeyOf(profile), std::string(text, length));
  } catch (const std::bad_alloc&) {
    // Read again at the next expansion.
  }
}

}  // namespace Korvane::OS
