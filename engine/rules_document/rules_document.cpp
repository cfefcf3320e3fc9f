/*
 * Sets up and parses the rules tree, tests whether a text fits inside a file name, and finds the
 * known name nearest to a misspelt one. ClosestName scores each candidate with EditDistance; the
 * other functions stand alone, and none keeps state between calls.
 */
#include "engine/rules_document/rules_document.h"

#include <algorithm>
#include <vector>

namespace QMT::Module::RulesDocument {
namespace {

// Edits that turn `a` into `b`: insertions, deletions, substitutions and
// swaps of two neighbouring characters, each counting one.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t substitution = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + substitution});
      // For "ab" and "ba", substitutions alone cost 2, while the swap costs d[0][0] + 1 = 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

bool Parse(Korvane::Utils::TreeContainer& tree, void* nodeStorage, uint32_t* indexStorage,
           char* text) {
  return tree.Create(nodeStorage, kNodeStorageBytes, indexStorage, kIndexEntries, nullptr, 0, true,
                     kMaxDepth) &&
         tree.CreateFromJsonString(text, -1, true, true);
}

bool IsPlainNamePart(const char* text) {
  if (text == nullptr) return false;
  for (const char* c = text; *c != '\0'; ++c) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters;
    // as unsigned values, UTF-8 letters pass.
    const auto byte = static_cast<unsigned char>(*c);
    if (byte == '\\' || byte == '/' || byte == ':' || byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

const char* ClosestName(std::string_view name, std::span<const char* const> known) {
  const char* closest = nullptr;
  size_t best = 0;
  for (const char* candidate : known) {
    const size_t distance = EditDistance(name, candidate);
    if (closest == nullptr || distance < best) {
      closest = candidate;
      best = distance;
    }
  }
  // "keywords" has 8 letters and allows 8 / 3 = 2 edits; "meta" allows 1. On a tie the earlier
  // candidate stays, and an empty list answers null.
  const size_t allowed = std::max<size_t>(1, std::string_view(closest ? closest : "").size() / 3);
  return closest != nullptr && best <= allowed ? closest : nullptr;
}

}  // namespace QMT::Module::RulesDocument
