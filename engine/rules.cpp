// Walking the rules document: the "meta" header, the marker decoy, and each
// rule's settings handed to placement.
#include <memory>
#include <new>

#include "decoy_engine.h"
#include "korvane/log.h"

namespace QMT::Module {
namespace {

using Korvane::Utils::String;
using Korvane::Utils::TreeContainer;

constexpr uint32_t kRoot = 0;
constexpr const char* kMarkerDecoyPath = "c:\\tolodecoyfile";

}  // namespace

bool DecoyEngine::ApplyRules(const TreeContainer& tree) {
  const uint32_t meta = tree.GetNodeChild(kRoot, "meta");
  const uint32_t metaMembers = tree.GetNodeChildrenCount(meta);
  if (metaMembers == 0) {
    KLOG_ERROR("rules document has no meta members");
    return false;
  }
  KLOG_INFO("rules meta members", metaMembers);

  const char* fields[] = {"name", "description", "author", "date", "keyid"};
  const char* values[5] = {};
  for (size_t i = 0; i < 5; ++i) {
    values[i] = tree.GetNodeValueString(meta, fields[i]);
    if (values[i] == nullptr) {
      KLOG_ERROR("rules meta member is missing", fields[i]);
      return false;
    }
  }
  std::shared_ptr<const String> newKeyId;
  try {
    newKeyId = std::make_shared<const String>(values[4], false);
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
  KLOG_INFO("rules name", values[0]);
  KLOG_INFO("rules description", values[1]);
  KLOG_INFO("rules author", values[2]);
  KLOG_INFO("rules date", values[3]);
  KLOG_INFO("rules key identifier", values[4]);
  KLOG_INFO("rules meta read");

  CreateDecoy(String(kMarkerDecoyPath, false), String("", false));

  const uint32_t rules = tree.GetNodeChild(kRoot, "rules");
  const uint32_t ruleCount = tree.GetNodeChildrenCount(rules);
  if (ruleCount == 0) {
    KLOG_ERROR("rules document has no rules");
    return false;
  }
  KLOG_INFO("rules count", ruleCount);

  for (uint32_t position = 0; position < ruleCount; ++position) {
    KLOG_INFO("applying rule", position);
    const uint32_t rule = tree.GetNodeChild(rules, position);
    const uint32_t ruleMeta = tree.GetNodeChild(rule, "meta");
    const uint32_t ruleMetaMembers = tree.GetNodeChildrenCount(ruleMeta);
    if (ruleMetaMembers == 0) {
      KLOG_ERROR("rule has no meta members", position);
      return false;
    }
    KLOG_INFO("rule meta members", position, ruleMetaMembers);
    const char* name = tree.GetNodeValueString(ruleMeta, "name");
    if (name == nullptr) {
      KLOG_ERROR("rule has no name", position);
      return false;
    }
    const char* description = tree.GetNodeValueString(ruleMeta, "description");
    if (description == nullptr) {
      KLOG_ERROR("rule has no description", position);
      return false;
    }
    KLOG_INFO("rule header", position, name, description);

    const uint32_t settingsNode = tree.GetNodeChild(rule, "rules");
    const uint32_t settingsMembers = tree.GetNodeChildrenCount(settingsNode);
    if (settingsMembers == 0) {
      KLOG_ERROR("rule has no settings", position);
      return false;
    }
    KLOG_INFO("rule settings members", position, settingsMembers);

    RuleSettings settings;
    settings.extensions = tree.GetNodeChild(settingsNode, "extensions");
    settings.extensionCount = tree.GetNodeChildrenCount(settings.extensions);
    settings.firstList = tree.GetNodeValueBool(settingsNode, "firstList", false);
    settings.lastList = tree.GetNodeValueBool(settingsNode, "lastList", false);
    settings.onlyCurrentUser = tree.GetNodeValueBool(settingsNode, "onlyCurrentUser", false);
    settings.ignoreFolders = tree.GetNodeChild(settingsNode, "ignoreFolders");
    settings.ignoreCount = tree.GetNodeChildrenCount(settings.ignoreFolders);
    settings.createInFolders = tree.GetNodeChild(settingsNode, "createInFolders");
    settings.folderCount = tree.GetNodeChildrenCount(settings.createInFolders);
    settings.keywords = tree.GetNodeChild(settingsNode, "keywords");
    settings.keywordCount = tree.GetNodeChildrenCount(settings.keywords);
    KLOG_INFO("rule settings", position, settings.extensionCount, settings.firstList,
              settings.lastList, settings.onlyCurrentUser, settings.ignoreCount,
              settings.folderCount, settings.keywordCount);

    ApplyRule(tree, KeyId(), settings);
  }
  return true;
}

}  // namespace QMT::Module
