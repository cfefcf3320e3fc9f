// Korvane::OS::ExpansionMemo: what the expansion of folder patterns learns
// about each profile, remembered while one set of rules is expanded.
//
// A set of rules expands many patterns ("%DOCUMENTS%", "%MUSIC%", ...) over
// every profile, and each expansion needs the same facts of a profile (on
// POSIX its user-dirs.dirs). While a memo is installed on a thread, the
// expansions on that thread read each profile's facts once and take them
// from the memo afterwards; without one they read them at every expansion.
// A memo lives for one planting, so that a profile changed between two
// plantings is read again; within one, the facts are keyed by the
// profile's identity (its folder's path, device, inode and owner), so that
// a profile folder replaced meanwhile is read again too.
//
// Ownership: the memo owns what it remembers (on the module heap, freed
// with it). Thread safety: one thread; installing makes the memo the calling
// thread's own until the memo is destroyed. Memos nest: an inner one hides
// the outer one until it ends. Nothing throws: a fact that cannot be kept
// (no memory) is simply read again next time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace Korvane::OS {

class ExpansionMemo {
 public:
  // A profile as the memo tells profiles apart.
  struct Profile {
    const char* folder;
    uint64_t device;
    uint64_t inode;
    uint32_t owner;
  };

  // Installs the memo on the calling thread.
  ExpansionMemo();
  ~ExpansionMemo();
  ExpansionMemo(const ExpansionMemo&) = delete;
  ExpansionMemo& operator=(const ExpansionMemo&) = delete;

  // The memo installed on the calling thread, or null.
  static ExpansionMemo* Current();

  // The text kept for `profile`, valid until the next `Keep` or the end of
  // the memo; null when none is kept.
  const std::string* Find(const Profile& profile) const noexcept;
  // Keeps the `length` bytes of `text` for `profile`, replacing what was
  // kept; nothing when memory runs out.
  void Keep(const Profile& profile, const char* text, size_t length) noexcept;

 private:
  // The profile's identity as one key: its folder, a NUL, then the numbers.
  static std::string KeyOf(const Profile& profile);

  std::map<std::string, std::string> facts;
  ExpansionMemo* enclosing;
};

}  // namespace Korvane::OS
