// Walking the rules document: the "meta" header, the marker decoy, and each
// rule's settings handed to placement.
#include <iterator>
#include <memory>
#include <new>

#include "engine/decoy_engine.h"
#include "engine/rules_document/rules_document.h"
#include "korvane/expansion_memo.h"
#include "korvane/log.h"

namespace QMT::Module {
namespace {

using Korvane::Utils::String;
using Korvane::Utils::TreeContainer;
namespace Document = RulesDocument;

constexpr uint32_t kRoot = 0;
constexpr const char* kMarkerDecoyPath = "c:\\tolodecoyfile";

// The first of the rule's extensions that is no plain name part, or null.
const char* UnfitExtension(const TreeContainer& tree, const RuleSettings& settings) {
  for (uint32_t i = 0; i < settings.extensionCount; ++i) {
    const char* extension = tree.GetNodeValueStringIdx(settings.extensions, i);
    if (extension != nullptr && !Document::IsPlainNamePart(extension)) return extension;
  }
  return nullptr;
}

}  // namespace

bool DecoyEngine::ApplyRules(const TreeContainer& tree) {
  const uint32_t meta = tree.GetNodeChild(kRoot, Document::kMeta);
  const uint32_t metaMembers = tree.GetNodeChildrenCount(meta);
  if (metaMembers == 0) {
    KLOG_ERROR("rules document has no meta members");
    return false;
  }
  KLOG_INFO("rules meta members", metaMembers);

  constexpr size_t kMembers = std::size(Document::kDocumentMetaMembers);
  const char* metaValues[kMembers] = {};
  for (size_t i = 0; i < kMembers; ++i) {
    metaValues[i] = tree.GetNodeValueString(meta, Document::kDocumentMetaMembers[i]);
    if (metaValues[i] == nullptr) {
      KLOG_ERROR("rules meta member is missing", Document::kDocumentMetaMembers[i]);
      return false;
    }
  }
  const char* keyIdText = metaValues[Document::kKeyIdMember];
  std::shared_ptr<const String> newKeyId;
  try {
    newKeyId = std::make_shared<const String>(keyIdText, false);
  } catch (const std::bad_alloc&) {
  }
  if (!newKeyId || newKeyId->IsNull()) {
    KLOG_ERROR("key identifier cannot be stored");
    return false;
  }
  {
    // The old text is released outside the lock, by the last reader or here.
    std::lock_guard<std::mutex> lock(keyIdMutex);
    keyId.swap(newKeyId);
  }
  KLOG_INFO("rules name", metaValues[0]);
  KLOG_INFO("rules description", metaValues[1]);
  KLOG_INFO("rules author", metaValues[2]);
  KLOG_INFO("rules date", metaValues[3]);
  KLOG_INFO("rules key identifier", keyIdText);
  KLOG_INFO("rules meta read");

  if (!IsOpen()) {
    // Decoys planted now could never be recorded, hence never removed.
    KLOG_WARNING("registry is not open: nothing is planted");
    return false;
  }
  // Every rule expands its patterns over the same profiles: their facts are
  // read once for the whole planting.
  const Korvane::OS::ExpansionMemo profileFacts;
  // Planted when the run finishes: at a violation, or after the last rule.
  PlantingRun run(*this, plantedIdentities);
  const String marker(kMarkerDecoyPath, false);
  if (run.Takes(marker)) run.Add(marker, String("", false));

  const uint32_t rules = tree.GetNodeChild(kRoot, Document::kRules);
  const uint32_t ruleCount = tree.GetNodeChildrenCount(rules);
  if (ruleCount == 0) {
    KLOG_ERROR("rules document has no rules");
    return false;
  }
  KLOG_INFO("rules count", ruleCount);

  for (uint32_t position = 0; position < ruleCount; ++position) {
    KLOG_INFO("applying rule", position);
    const uint32_t rule = tree.GetNodeChild(rules, position);
    const uint32_t ruleMeta = tree.GetNodeChild(rule, Document::kMeta);
    const uint32_t ruleMetaMembers = tree.GetNodeChildrenCount(ruleMeta);
    if (ruleMetaMembers == 0) {
      KLOG_ERROR("rule has no meta members", position);
      return false;
    }
    KLOG_INFO("rule meta members", position, ruleMetaMembers);
    const char* name = tree.GetNodeValueString(ruleMeta, Document::kRuleMetaMembers[0]);
    if (name == nullptr) {
      KLOG_ERROR("rule has no name", position);
      return false;
    }
    const char* description = tree.GetNodeValueString(ruleMeta, Document::kRuleMetaMembers[1]);
    if (description == nullptr) {
      KLOG_ERROR("rule has no description", position);
      return false;
    }
    KLOG_INFO("rule header", position, name, description);

    const uint32_t settingsNode = tree.GetNodeChild(rule, Document::kRules);
    const uint32_t settingsMembers = tree.GetNodeChildrenCount(settingsNode);
    if (settingsMembers == 0) {
      KLOG_ERROR("rule has no settings", position);
      return false;
    }
    KLOG_INFO("rule settings members", position, settingsMembers);

    RuleSettings settings;
    settings.extensions = tree.GetNodeChild(settingsNode, Document::kExtensions);
    settings.extensionCount = tree.GetNodeChildrenCount(settings.extensions);
    settings.firstList = tree.GetNodeValueBool(settingsNode, Document::kFirstList, false);
    settings.lastList = tree.GetNodeValueBool(settingsNode, Document::kLastList, false);
    settings.onlyCurrentUser =
        tree.GetNodeValueBool(settingsNode, Document::kOnlyCurrentUser, false);
    settings.ignoreFolders = tree.GetNodeChild(settingsNode, Document::kIgnoreFolders);
    settings.ignoreCount = tree.GetNodeChildrenCount(settings.ignoreFolders);
    settings.createInFolders = tree.GetNodeChild(settingsNode, Document::kCreateInFolders);
    settings.folderCount = tree.GetNodeChildrenCount(settings.createInFolders);
    settings.keywords = tree.GetNodeChild(settingsNode, Document::kKeywords);
    settings.keywordCount = tree.GetNodeChildrenCount(settings.keywords);
    KLOG_INFO("rule settings", position, settings.extensionCount, settings.firstList,
              settings.lastList, settings.onlyCurrentUser, settings.ignoreCount,
              settings.folderCount, settings.keywordCount);

    // Names are the key identifier and the extension appended to a drawn
    // body: with a separator in either, decoys would land outside the folder.
    if (!Document::IsPlainNamePart(keyIdText)) {
      KLOG_WARNING("key identifier is no plain name part: rule skipped", position, keyIdText);
      continue;
    }
    if (const char* unfitExtension = UnfitExtension(tree, settings); unfitExtension != nullptr) {
      KLOG_WARNING("extension is no plain name part: rule skipped", position, unfitExtension);
      continue;
    }
    ApplyRule(tree, KeyId(), settings, run);
  }
  return true;
}

}  // namespace QMT::Module
