#include "engine/rules_document/rules_document.h"

namespace QMT::Module::RulesDocument {

bool Parse(Korvane::Utils::TreeContainer& tree, void* nodeStorage, uint32_t* indexStorage,
           char* text) {
  return tree.Create(nodeStorage, kNodeStorageBytes, indexStorage, kIndexEntries, nullptr, 0, true,
                     kMaxDepth) &&
         tree.CreateFromJsonString(text, -1, true, true);
}

bool IsPlainNamePart(const char* text) {
  if (text == nullptr) return false;
  for (const char* c = text; *c != '\0'; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    if (byte == '\\' || byte == '/' || byte == ':' || byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

}  // namespace QMT::Module::RulesDocument
