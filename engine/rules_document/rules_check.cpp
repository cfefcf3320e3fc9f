// The host's check of a whole document, walking it as the engine does.
#include <string>

#include "engine/rules_document/rules_document.h"

namespace QMT::Module::RulesDocument {
namespace {

using Korvane::Utils::TreeContainer;

// Checks a parsed rules tree from the top down and stops at the first thing wrong. CheckDocument
// tests the document's meta strings and key identifier, then hands each rule to CheckRule, which
// tests the rule's own meta, passes its list settings to CheckList and probes its flags itself.
// They share one convention: false comes with a finished sentence in problem, true leaves problem
// untouched. Nothing is kept between calls, and the tree is only read.
constexpr uint32_t kRoot = 0;

std::string Quoted(const char* text) {
  return std::string("\"") + text + "\"";
}

// "a", "b" and "c", quoted.
template <size_t N>
std::string Listed(const char* const (&names)[N]) {
  std::string text;
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) text += i + 1 == N ? " and " : ", ";
    text += Quoted(names[i]);
  }
  return text;
}

// Every element of the list setting `name` of a settings object is a string
// and there are at most kListLimit; extensions must be plain name parts.
bool CheckList(const TreeContainer& tree, uint32_t settings, const char* name,
               const std::string& where, std::string& problem) {
  const uint32_t list = tree.GetNodeChild(settings, name);
  // Each setting is optional, so an absent list passes; only one that is present is held to the
  // checks below.
  if (list == TreeContainer::kNoNode) return true;
  const uint32_t count = tree.GetNodeChildrenCount(list);
  if (!tree.IsList(list)) {
    problem = where + Quoted(name) + " must be a list of strings";
    return false;
  }
  if (count > kListLimit) {
    problem = where + Quoted(name) + " has " + std::to_string(count) + " elements; at most " +
              std::to_string(kListLimit) + " are used";
    return false;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const char* text = tree.GetNodeValueStringIdx(list, i);
    if (text == nullptr) {
      problem = where + Quoted(name) + "[" + std::to_string(i) + "] is not a string";
      return false;
    }
    // This compares addresses, not letters. It works because CheckRule takes the names from
    // kListSettings, whose first element is the kExtensions pointer itself; a caller must pass
    // that constant, not its own copy of the text.
    if (name == kExtensions && !IsPlainNamePart(text)) {
      problem = where + "extension " + Quoted(text) +
                " holds a separator, a colon or a control character";
      return false;
    }
  }
  return true;
}

bool CheckRule(const TreeContainer& tree, uint32_t rule, uint32_t position, std::string& problem) {
  const std::string where = "rules[" + std::to_string(position) + "]: ";
  const uint32_t meta = tree.GetNodeChild(rule, kMeta);
  if (!tree.IsObject(meta) || tree.GetNodeChildrenCount(meta) == 0) {
    problem = where + "needs a \"meta\" object holding the strings " + Listed(kRuleMetaMembers);
    return false;
  }
  for (const char* member : kRuleMetaMembers) {
    if (tree.GetNodeValueString(meta, member) == nullptr) {
      problem = where + "\"meta\" needs the string " + Quoted(member);
      return false;
    }
  }
  const uint32_t settings = tree.GetNodeChild(rule, kRules);
  // Though each setting is optional, an empty settings object is refused, because ApplyRules stops
  // at a rule with no settings members.
  if (!tree.IsObject(settings) || tree.GetNodeChildrenCount(settings) == 0) {
    problem = where + "needs a non-empty settings object \"rules\"";
    return false;
  }
  for (const char* list : kListSettings) {
    if (!CheckList(tree, settings, list, where, problem)) return false;
  }
  for (const char* flag : kFlagSettings) {
    // An absent flag would answer both fallbacks below and look like a wrong type, so it is passed
    // over first.
    if (tree.GetNodeChild(settings, flag) == TreeContainer::kNoNode) continue;
    // The last argument is the fallback for a member that is no boolean. A real boolean answers
    // the same both times; another type answers false, then true, and the difference gives it
    // away.
    if (tree.GetNodeValueBool(settings, flag, false) !=
        tree.GetNodeValueBool(settings, flag, true)) {
      problem = where + Quoted(flag) + " must be true or false";
      return false;
    }
  }
  return true;
}

}  // namespace

bool CheckDocument(const TreeContainer& tree, std::string& problem) {
  const uint32_t meta = tree.GetNodeChild(kRoot, kMeta);
  if (!tree.IsObject(meta) || tree.GetNodeChildrenCount(meta) == 0) {
    problem =
        "the document needs a \"meta\" object holding the strings " + Listed(kDocumentMetaMembers);
    return false;
  }
  for (const char* member : kDocumentMetaMembers) {
    if (tree.GetNodeValueString(meta, member) == nullptr) {
      problem = "\"meta\" needs the string " + Quoted(member);
      return false;
    }
  }
  // Not null here, since the loop above has already required every meta string, index 4 included;
  // Quoted needs a text to append.
  const char* keyId = tree.GetNodeValueString(meta, kDocumentMetaMembers[kKeyIdMember]);
  if (!IsPlainNamePart(keyId)) {
    problem = "the key identifier " + Quoted(keyId) +
              " holds a separator, a colon or a control character";
    return false;
  }
  const uint32_t rules = tree.GetNodeChild(kRoot, kRules);
  const uint32_t ruleCount = tree.GetNodeChildrenCount(rules);
  if (!tree.IsList(rules) || ruleCount == 0) {
    problem = "the document needs a \"rules\" list of at least one rule, or it plants nothing";
    return false;
  }
  for (uint32_t position = 0; position < ruleCount; ++position) {
    if (!CheckRule(tree, tree.GetNodeChild(rules, position), position, problem)) return false;
  }
  return true;
}

}  // namespace QMT::Module::RulesDocument
