// Drawing decoy names: an optional leading character that sorts the name
// first or last in a folder listing, an optional keyword, filler characters,
// then the key identifier and the extension.
#include <cstdlib>

#include "engine/decoy_engine.h"
#include "korvane/log.h"
#include "korvane/path.h"

namespace QMT::Module {
namespace {

using Korvane::Utils::String;

// Characters taken by position; the filler holds "_" and " " three times
// each, so those two are drawn more often.
constexpr const char kFirstListPunctuation[] = " !#$&'()+,-{}~";
constexpr const char kFirstListLetters[] = "Aa";
constexpr const char kLastListLetters[] = "Zz";
constexpr const char kFiller[] = "_ abcdefghijklmn_ 0123456789_ OPQRSTUVW";

constexpr uint32_t TableLength(const char* table) {
  uint32_t length = 0;
  while (table[length] != '\0') ++length;
  return length;
}

static_assert(TableLength(kFirstListPunctuation) == 14);
static_assert(TableLength(kFiller) == 39);

// The remainder of a fresh draw of the C runtime's generator.
uint32_t Draw(uint32_t k) {
  return static_cast<uint32_t>(std::rand()) % k;
}

String DrawName(const String& keyId, const String& extension, const StringList& keywords,
                bool keywordsGiven, bool firstList, bool lastList) {
  const uint32_t keywordCount = keywords.Count();
  String keyword;
  if (keywordsGiven || Draw(10) >= 3) keywords.Get(Draw(keywordCount), keyword);

  char leading = '\0';
  if (firstList) {
    leading = Draw(2) != 0 ? kFirstListLetters[Draw(2)]
                           : kFirstListPunctuation[Draw(TableLength(kFirstListPunctuation))];
  }
  if (lastList) leading = kLastListLetters[Draw(2)];

  String name("", false);
  if (leading != '\0') name.AddChar(leading);
  if (!keyword.IsNull()) name.Add(keyword);

  const int64_t filler = static_cast<int64_t>(Draw(20)) + 10 - name.Len();
  for (int64_t i = 0; i < filler; ++i) name.AddChar(kFiller[Draw(TableLength(kFiller))]);

  name.Add(keyId);
  name.Add(extension);
  return name;
}

}  // namespace

void DecoyEngine::PlantDecoys(String ruleKeyId, const String& decoyExtension,
                              const StringList& folders, const StringList& keywords,
                              bool keywordsGiven, bool firstList, bool lastList, PlantingRun& run) {
  KLOG_INFO("planting extension", decoyExtension);
  const uint32_t folderCount = folders.Count();
  for (uint32_t f = 0; f < folderCount; ++f) {
    String folder;
    if (!folders.Get(f, folder)) continue;
    const uint32_t decoyCount = Draw(2) + 1;
    KLOG_INFO("decoys for folder", decoyCount, folder);
    for (uint32_t d = 0; d < decoyCount; ++d) {
      const String name =
          DrawName(ruleKeyId, decoyExtension, keywords, keywordsGiven, firstList, lastList);
      String decoyPath = folder;
      Korvane::OS::Path::Join(decoyPath, name.GetText(), false);
      decoyPath.ConvertToLower();
      // The folders as an event's path is folded before it is looked up
      // (on Windows, letters outside ASCII too); the name stays as drawn.
      Korvane::OS::Path::FoldForComparison(decoyPath);
      // A folder the registry has no room for gets no names drawn.
      if (d == 0 && !run.Takes(decoyPath)) break;
      KLOG_INFO("decoy path", decoyPath);
      run.Add(decoyPath, decoyExtension);
    }
  }
}

}  // namespace QMT::Module
