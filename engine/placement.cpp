// Turning one rule into target folders, keywords and extensions.
#include "engine/decoy_engine.h"
#include "korvane/environment.h"
#include "korvane/log.h"
#include "korvane/path.h"

namespace QMT::Module {
namespace {

using Korvane::Utils::String;
using Korvane::Utils::TreeContainer;

constexpr const char* kBuiltInFolderPatterns[] = {"%APPDATA%", "%USER%",      "%DOWNLOADS%",
                                                  "%DESKTOP%", "%DOCUMENTS%", "%PICTURES%"};
constexpr const char* kDriveRoot = "C:\\";
constexpr const char* kBuiltInKeywords[] = {
    "invoice", "document", "proforma", "family",   "important", "example", "presentation", "inv",
    "guide",   "shipment", "mykid",    "tutorial", "project",   "bank",    "statement"};
constexpr const char* kBuiltInExtensions[] = {".docx", ".txt", ".pdf", ".xlsx", ".jpg", ".png"};

// What the expansion callback appends to, and whether it keeps only the
// current user's folders.
struct ExpansionContext {
  StringList* list;
  uint8_t onlyCurrentUser;
};

bool AddExpandedFolder(const String& /*pattern*/, const String& folder, void* context) {
  auto* expansion = static_cast<ExpansionContext*>(context);
  if (!expansion->onlyCurrentUser) {
    expansion->list->Add(folder);
    return true;
  }
  String user;
  if (Korvane::OS::Environment::GetUser(user) && folder.Contains(user, false)) {
    expansion->list->Add(folder);
  }
  return true;
}

// Adds every folder that `pattern` (which holds a placeholder) expands to.
void AddExpansions(const char* pattern, StringList& list, bool onlyCurrentUser) {
  ExpansionContext context{&list, static_cast<uint8_t>(onlyCurrentUser ? 1 : 0)};
  Korvane::OS::Path::EnumerateExpandedEnvironmentVariable(pattern, &AddExpandedFolder, &context);
}

// Adds one folder entry of a rule: its expansions when it holds a
// placeholder, otherwise the entry unchanged.
void AddFolderEntry(const char* entry, StringList& list, bool onlyCurrentUser) {
  KLOG_INFO("folder entry", entry);
  if (Korvane::OS::Path::PathCanBeExpanded(entry)) {
    AddExpansions(entry, list, onlyCurrentUser);
  } else {
    list.Add(String(entry, false));
  }
}

// Each string element of a rule's list; elements of another type are
// skipped with a warning.
template <typename Visit>
void ForEachString(const TreeContainer& tree, uint32_t node, uint32_t count, Visit visit) {
  for (uint32_t i = 0; i < count; ++i) {
    const char* text = tree.GetNodeValueStringIdx(node, i);
    if (text == nullptr) {
      KLOG_WARNING("list element is not a string", i);
      continue;
    }
    visit(text);
  }
}

bool ContainsAny(const String& folder, const StringList& ignored) {
  const uint32_t count = ignored.Count();
  for (uint32_t i = 0; i < count; ++i) {
    String entry;
    if (ignored.Get(i, entry) && folder.Contains(entry, false)) return true;
  }
  return false;
}

}  // namespace

void DecoyEngine::ApplyRule(const TreeContainer& tree, String ruleKeyId,
                            const RuleSettings& settings, PlantingRun& run) {
  StringList ignoreList;
  ForEachString(tree, settings.ignoreFolders, settings.ignoreCount, [&](const char* entry) {
    AddFolderEntry(entry, ignoreList, settings.onlyCurrentUser);
  });

  StringList folderList;
  if (settings.folderCount > 0) {
    ForEachString(tree, settings.createInFolders, settings.folderCount, [&](const char* entry) {
      AddFolderEntry(entry, folderList, settings.onlyCurrentUser);
    });
  } else {
    for (const char* pattern : kBuiltInFolderPatterns) {
      if (Korvane::OS::Path::PathCanBeExpanded(pattern)) {
        AddExpansions(pattern, folderList, settings.onlyCurrentUser);
      }
    }
    folderList.Add(String(kDriveRoot, false));
    KLOG_INFO("built-in folders", folderList.Count());
  }

  StringList targets;
  const uint32_t folderCount = folderList.Count();
  for (uint32_t i = 0; i < folderCount; ++i) {
    String folder;
    if (folderList.Get(i, folder) && !ContainsAny(folder, ignoreList)) targets.Add(folder);
  }

  StringList keywords;
  bool keywordsGiven = false;
  if (settings.keywordCount > 0) {
    keywordsGiven = true;
    ForEachString(tree, settings.keywords, settings.keywordCount, [&](const char* keyword) {
      KLOG_INFO("keyword", keyword);
      keywords.Add(String(keyword, false));
    });
  }
  if (keywords.Count() == 0) {
    // A list of nothing but non-strings falls back like an absent one, since
    // naming needs at least one keyword.
    keywordsGiven = false;
    for (const char* keyword : kBuiltInKeywords) keywords.Add(String(keyword, false));
    KLOG_INFO("built-in keywords", keywords.Count());
  }

  if (settings.extensionCount > 0) {
    KLOG_INFO("rule extensions", settings.extensionCount);
    ForEachString(tree, settings.extensions, settings.extensionCount,
                  [&](const char* ruleExtension) {
                    KLOG_INFO("rule extension", ruleExtension);
                    PlantDecoys(ruleKeyId, String(ruleExtension, false), targets, keywords,
                                keywordsGiven, settings.firstList, settings.lastList, run);
                  });
  } else {
    for (const char* ruleExtension : kBuiltInExtensions) {
      KLOG_INFO("built-in extension", ruleExtension);
      PlantDecoys(ruleKeyId, String(ruleExtension, false), targets, keywords, keywordsGiven,
                  settings.firstList, settings.lastList, run);
    }
  }
}

}  // namespace QMT::Module
