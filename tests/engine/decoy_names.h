// The grammar of decoy file names, for checking planted names:
//   [leading character][keyword][filler]keyId.extension
// all lower-case, the body (leading character, keyword, filler) 10 to 29
// characters long unless the leading character and keyword alone are longer
// (then there is no filler).
#pragma once

#include <set>
#include <string>
#include <vector>

namespace EngineTests {

struct NameGrammar {
  // Characters a name may start with; empty: no leading character.
  std::string leading;
  std::vector<std::string> keywords;
  // True when a name may carry no keyword (the built-in keywords).
  bool keywordOptional = false;
  std::string keyId;
  std::set<std::string> extensions;

  // True when `name` (a file name, no folder) follows the grammar.
  bool Matches(const std::string& name) const;
  // The extension of a matching name ("" when none fits).
  std::string ExtensionOf(const std::string& name) const;
};

// The filler characters after lower-casing.
inline constexpr const char* kFillerCharacters = "_ abcdefghijklmn0123456789opqrstuvw";
// What "firstList" names start with after lower-casing.
inline constexpr const char* kFirstListCharacters = "a !#$&'()+,-{}~";

// The 15 built-in keywords.
std::vector<std::string> BuiltInKeywords();

}  // namespace EngineTests
