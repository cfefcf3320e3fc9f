// A read-only JSON tree built in storage the caller provides.
//
// Ownership: the caller owns every buffer given to `Create` (node storage,
// index storage, optional string storage) and, with in-situ parsing, the
// text given to `CreateFromJsonString`. The container never allocates and
// never frees any of them; they must stay valid and untouched until the
// container is destroyed or parses another text. Destroying the container
// ends its use of them, after which the caller may release them.
//
// Storage use: the tree is one 32-bit entry per value (the root, every
// member value, every list element) and per member name, kept in the node
// storage (nodeBytes / 4 entries, any alignment) and then in the index
// storage (one entry each). The parse stack lives on the call stack. So the
// two areas of 10240 bytes each hold 5120 entries: any document of fewer
// than 10240 bytes fits, since every value takes at least one character and
// a separator, and every member name at least three more.
//   - string storage (may be null with 0 bytes): only for parsing without
//     in-situ; it receives a copy of the text (its length plus one byte),
//     which the strings then point into.
// A text that needs more entries fails to parse. The flags:
//   - inSitu true: strings are unescaped in place inside the text, which is
//     modified and must outlive the tree; false: the text is only read;
//   - maxDepth (1 to kLargestDepth): the deepest nesting of objects and
//     arrays accepted; the root object or array is at depth 1;
//   - allowComments: accept // and /* */ comments;
//   - allowTrailingCommas: accept a comma before a closing } or ].
//
// Nodes: numbered in document order (a node's descendants follow it), 0 is
// the root, kNoNode means none. Children of an object are its member values
// in document order, children of an array its elements; finding a child
// walks its elder siblings. Every lookup on kNoNode, on a number that names
// no value or on a node of another kind answers "absent": kNoNode, 0
// children, the given default. A member whose value has the wrong type
// counts as absent; with several members of one name the first counts.
//
// Thread safety: building is single-threaded; once built, the lookups do not
// change the tree and may run concurrently.
#pragma once

#include <cstdint>

namespace Korvane::Utils {

class TreeContainer {
 public:
  static constexpr uint32_t kNoNode = 0xFFFFFFFF;
  static constexpr uint32_t kLargestDepth = 64;

  TreeContainer() = default;
  ~TreeContainer();
  TreeContainer(const TreeContainer&) = delete;
  TreeContainer& operator=(const TreeContainer&) = delete;

  // Takes the storage for later parses (see above). False (logged) when the
  // node or index storage is missing or too small, string storage and its
  // size disagree, or `depthLimit` is out of range.
  bool Create(void* nodes, uint32_t nodesSize, uint32_t* index, uint32_t indexSize, char* strings,
              uint32_t stringsSize, bool parseInSitu, uint32_t depthLimit);

  // Parses `length` bytes of `text` (-1: up to its NUL) into the tree,
  // replacing any tree built before. False (logged) without `Create`, for an
  // empty, malformed, too deep or too large document; the tree is then empty.
  bool CreateFromJsonString(char* text, int32_t length, bool allowComments,
                            bool allowTrailingCommas);

  // The value of member `name` of an object node.
  uint32_t GetNodeChild(uint32_t node, const char* name) const;
  // The member value or element at `position` of an object or array node.
  uint32_t GetNodeChild(uint32_t node, uint32_t position) const;
  // Members of an object, elements of an array, 0 otherwise.
  uint32_t GetNodeChildrenCount(uint32_t node) const;

  // The text of string member `name` of an object node.
  const char* GetNodeValueString(uint32_t node, const char* name,
                                 const char* defaultValue = nullptr) const;
  // The text of the string child at `position` of an object or array node.
  const char* GetNodeValueStringIdx(uint32_t node, uint32_t position,
                                    const char* defaultValue = nullptr) const;
  // The value of boolean member `name` of an object node.
  bool GetNodeValueBool(uint32_t node, const char* name, bool defaultValue) const;

  // True when the node is an object, or a list.
  bool IsObject(uint32_t node) const;
  bool IsList(uint32_t node) const;

  // Receives the parser's events (tree_container.cpp).
  class Builder;

 private:
  uint32_t Capacity() const;
  uint32_t Entry(uint32_t index) const;
  void SetEntry(uint32_t index, uint32_t entry);
  // Entries a value covers: itself and, for an object or list, everything
  // inside it.
  uint32_t Span(uint32_t index) const;
  // The kind of a value node; that of a member name for anything else.
  uint32_t ValueKind(uint32_t node) const;
  const char* Text(uint32_t index) const;
  template <typename Visit>
  uint32_t FindChild(uint32_t node, Visit visit) const;

  void* nodeStorage = nullptr;
  uint32_t nodeBytes = 0;
  uint32_t* indexStorage = nullptr;
  uint32_t indexEntries = 0;
  char* stringStorage = nullptr;
  uint32_t stringBytes = 0;
  bool inSitu = false;
  uint32_t maxDepth = 0;
  // Where strings and names lie: the text, or its copy in the string storage.
  const char* area = nullptr;
  uint32_t entryCount = 0;
};

}  // namespace Korvane::Utils
