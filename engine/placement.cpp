// Turning one rule into target folders, keywords and extensions.
#include "engine/decoy_engine.h"
#include "korvane/environment.h"
#include "korvane/growth.h"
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

// A rule's list of folders being filled. The list stops at the first
// folder it has no room for: that folder and every later one of the list
// are left out, which is said once, with the first folder left out.
class FolderListFill {
 public:
  FolderListFill(StringList& folders, bool currentUserOnly, const char* what)
      : list(folders), onlyCurrentUser(currentUserOnly), listName(what) {}
  ~FolderListFill() {
    if (full)
      KLOG_WARNING("folder list full: later folders are not used", listName, list.Max(),
                   firstLeftOut);
  }
  FolderListFill(const FolderListFill&) = delete;
  FolderListFill& operator=(const FolderListFill&) = delete;

  // Appends `folder`; false once the list is full.
  bool Append(const String& folder) {
    if (full) return false;
    if (list.Count() < list.Max() && list.Add(folder)) return true;
    full = true;
    firstLeftOut = folder;
    return false;
  }

  // Adds every folder that `pattern` (which holds a placeholder) expands
  // to, kept or not by the current user's name.
  void AddExpansions(const char* pattern) {
    Korvane::OS::Path::EnumerateExpandedEnvironmentVariable(pattern, &AddExpandedFolder, this);
  }

  // Adds one folder entry of a rule: its expansions when it holds a
  // placeholder, otherwise the entry unchanged.
  void AddEntry(const char* entry) {
    KLOG_INFO("folder entry", entry);
    if (full) return;
    if (Korvane::OS::Path::PathCanBeExpanded(entry)) {
      AddExpansions(entry);
    } else {
      Append(String(entry, false));
    }
  }

  bool Full() const { return full; }

 private:
  // The expansion callback: false ends the enumeration once the list is
  // full.
  static bool AddExpandedFolder(const String& /*pattern*/, const String& folder, void* context) {
    auto* fill = static_cast<FolderListFill*>(context);
    if (!fill->onlyCurrentUser) return fill->Append(folder);
    String user;
    if (Korvane::OS::Environment::GetUser(user) && folder.Contains(user, false)) {
      return fill->Append(folder);
    }
    return true;
  }

  StringList& list;
  bool onlyCurrentUser;
  const char* listName;
  bool full = false;
  String firstLeftOut;
};

// An empty list of folders with room for as many folders as the registry
// holds: a rule can never plant in more, and one pattern expands to one
// folder per profile.
void MakeFolderList(StringList& list, uint32_t room) {
  if (room > list.Max() && !list.Create(0, room,
                                        Korvane::Collections::ArrayFlags::kDefault &
                                            Korvane::Collections::ArrayFlags::kGrowthParameterMask,
                                        true, Korvane::Collections::GrowType::kPercent)) {
    KLOG_WARNING("folder list keeps the default room", list.Max());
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
  const uint32_t room = MaxRecords();
  StringList ignoreList;
  MakeFolderList(ignoreList, room);
  {
    FolderListFill ignored(ignoreList, settings.onlyCurrentUser, "ignoreFolders");
    ForEachString(tree, settings.ignoreFolders, settings.ignoreCount,
                  [&](const char* entry) { ignored.AddEntry(entry); });
  }

  StringList folderList;
  MakeFolderList(folderList, room);
  {
    FolderListFill folders(folderList, settings.onlyCurrentUser, "createInFolders");
    if (settings.folderCount > 0) {
      ForEachString(tree, settings.createInFolders, settings.folderCount,
                    [&](const char* entry) { folders.AddEntry(entry); });
    } else {
      for (const char* pattern : kBuiltInFolderPatterns) {
        if (!folders.Full() && Korvane::OS::Path::PathCanBeExpanded(pattern)) {
          folders.AddExpansions(pattern);
        }
      }
      folders.Append(String(kDriveRoot, false));
      KLOG_INFO("built-in folders", folderList.Count());
    }
  }

  StringList targets;
  MakeFolderList(targets, room);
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
