/*
 * Tests a name from both ends inwards: `ExtensionOf` finds the key identifier and extension at the
 * end, `Matches` strips them and the leading character, and `BodyFits` judges whether the
 * remaining split into keyword and filler has an allowed length.
 */
#include "tests/engine/decoy_names.h"

#include <string_view>

namespace EngineTests {
namespace {

constexpr size_t kShortestBody = 10;
constexpr size_t kLongestBodyWithFiller = 29;

bool IsFiller(std::string_view text) {
  return text.find_first_not_of(kFillerCharacters) == std::string_view::npos;
}

bool BodyFits(std::string_view head, std::string_view rest) {
  if (!IsFiller(rest)) return false;
  const size_t length = head.size() + rest.size();
  if (rest.empty()) return length >= kShortestBody;
  return length >= kShortestBody && length <= kLongestBodyWithFiller;
}

}  // namespace

std::string NameGrammar::ExtensionOf(const std::string& name) const {
  for (const std::string& extension : extensions) {
    if (name.ends_with(keyId + extension)) return extension;
  }
  return "";
}

bool NameGrammar::Matches(const std::string& name) const {
  const std::string extension = ExtensionOf(name);
  if (extension.empty()) return false;
  // The subtraction cannot wrap, because a non-empty extension means the name ends with keyId +
  // extension.
  const std::string_view body(name.data(), name.size() - keyId.size() - extension.size());
  std::string_view afterLeading = body;
  if (!leading.empty()) {
    if (body.empty() || leading.find(body.front()) == std::string::npos) return false;
    afterLeading.remove_prefix(1);
  }
  const size_t leadingLength = body.size() - afterLeading.size();
  if (keywordOptional && BodyFits(body.substr(0, leadingLength), afterLeading)) return true;
  // Keywords need their own pass because some hold letters that filler lacks. "family1234" fails
  // as pure filler on its 'y', yet passes as the keyword "family" (6) plus "1234" (4), exactly 10
  // characters.
  for (const std::string& keyword : keywords) {
    if (!afterLeading.starts_with(keyword)) continue;
    if (BodyFits(body.substr(0, leadingLength + keyword.size()),
                 afterLeading.substr(keyword.size()))) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> BuiltInKeywords() {
  return {"invoice", "document",     "proforma", "family", "important",
          "example", "presentation", "inv",      "guide",  "shipment",
          "mykid",   "tutorial",     "project",  "bank",   "statement"};
}

}  // namespace EngineTests
