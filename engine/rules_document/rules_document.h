// What a rules document must hold for the engine to plant from it, described
// once: the engine's walk over the document reads these names and limits, and
// a host that installs a rules file checks it against the same description
// (`CheckDocument`) before handing it to the module.
//
// The document: an object with a "meta" object (five strings, "keyid" among
// them) and a "rules" list; each rule an object with a "meta" object (two
// strings) and a settings object "rules" holding the optional settings below.
// The text is parsed into a tree container with the parameters of `Parse`.
//
// Thread safety: constants and stateless functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "korvane/tree_container.h"

namespace QMT::Module::RulesDocument {

// The rules text is read into a buffer of this size and must end before its
// last byte, so that it is always NUL-terminated: at most 10239 bytes.
inline constexpr uint32_t kTextBufferBytes = 10240;
// The tree's storage: node storage and index storage, as the module takes
// them from its heap for each configuration.
inline constexpr uint32_t kNodeStorageBytes = 10240;
inline constexpr uint32_t kIndexEntries = kNodeStorageBytes / sizeof(uint32_t);
// The deepest nesting of objects and lists; the document object is depth 1.
inline constexpr uint32_t kMaxDepth = 8;
// A list of the rules holds at most this many strings; further elements are
// dropped.
inline constexpr uint32_t kListLimit = 256;

inline constexpr const char* kMeta = "meta";
inline constexpr const char* kRules = "rules";
// The strings the document's "meta" must hold, in the order they are read.
inline constexpr const char* kDocumentMetaMembers[] = {"name", "description", "author", "date",
                                                       "keyid"};
inline constexpr size_t kKeyIdMember = 4;
// The strings each rule's "meta" must hold, in the order they are read.
inline constexpr const char* kRuleMetaMembers[] = {"name", "description"};

// The optional settings of a rule.
inline constexpr const char* kExtensions = "extensions";
inline constexpr const char* kFirstList = "firstList";
inline constexpr const char* kLastList = "lastList";
inline constexpr const char* kOnlyCurrentUser = "onlyCurrentUser";
inline constexpr const char* kIgnoreFolders = "ignoreFolders";
inline constexpr const char* kCreateInFolders = "createInFolders";
inline constexpr const char* kKeywords = "keywords";
inline constexpr const char* kListSettings[] = {kExtensions, kIgnoreFolders, kCreateInFolders,
                                                kKeywords};
inline constexpr const char* kFlagSettings[] = {kFirstList, kLastList, kOnlyCurrentUser};

// Every name the engine reads at each level of the document; any other name
// there is ignored by the engine, so a host can refuse it as a typo.
inline constexpr const char* kDocumentMembers[] = {kMeta, kRules};
inline constexpr const char* kRuleMembers[] = {kMeta, kRules};
inline constexpr const char* kSettings[] = {kCreateInFolders, kIgnoreFolders, kOnlyCurrentUser,
                                            kKeywords,        kExtensions,    kFirstList,
                                            kLastList};

// The name of `known` closest to `name` (fewest insertions, deletions,
// substitutions and swaps of neighbours), when it is close enough to be
// what was meant: at most a third of that name's length away (one edit for
// a short name); null when none is.
const char* ClosestName(std::string_view name, std::span<const char* const> known);

// Takes the storage (kNodeStorageBytes and kIndexEntries, any alignment) and
// parses `text` (NUL-terminated, modified in place, to outlive the tree)
// with comments and trailing commas allowed. False when the storage is
// refused or the text is no document within the limits.
bool Parse(Korvane::Utils::TreeContainer& tree, void* nodeStorage, uint32_t* indexStorage,
           char* text);

// True when `text` can stand inside a single file name as the key identifier
// or an extension: no folder separator, no drive or stream colon, no control
// character. Null is not.
bool IsPlainNamePart(const char* text);

// Checks a parsed document against everything the engine requires of it:
// false with a sentence in `problem` when the engine would refuse any part
// of it (a missing or empty "meta", a missing meta string, an empty "rules"
// list, a rule without its "meta" strings or settings, a key identifier or
// extension that is no plain name part, a setting of the wrong type, a list
// element that is not a string, a list longer than kListLimit).
bool CheckDocument(const Korvane::Utils::TreeContainer& tree, std::string& problem);

}  // namespace QMT::Module::RulesDocument
