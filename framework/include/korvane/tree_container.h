// A read-only JSON tree built in storage the caller provides.
//
// Ownership: the caller owns every buffer given to `Create` (node storage,
// index storage, optional string storage) and, with in-situ parsing, the
// text given to `CreateFromJsonString`. The container never allocates and
// never frees any of them; they must stay valid and untouched until the
// container is destroyed or parses another text. Destroying the container
// ends its use of them, after which the caller may release them.
//
// Storage use:
//   - node storage: the parser's own objects, every JSON value and the
//     parse stack while parsing (any alignment; `Create` refuses storage
//     too small for the parser's objects plus 256 bytes);
//   - index storage: two entries per node (its parent and its first child),
//     so a document has at most indexEntries / 2 nodes, counting the root,
//     every member value and every array element;
//   - string storage (may be null with 0 bytes): room the tree takes once
//     the node storage is used up, for instance for the copies of strings
//     when not parsing in situ (a copied string needs up to about three
//     times its length while it is parsed).
// A text that needs more storage fails to parse. The flags:
//   - inSitu true: strings are unescaped in place inside the text, which is
//     modified and must outlive the tree; false: the text is only read and
//     strings are copied into the storage;
//   - maxDepth (1 to kLargestDepth): the deepest nesting of objects and
//     arrays accepted; the root object or array is at depth 1;
//   - allowComments: accept // and /* */ comments;
//   - allowTrailingCommas: accept a comma before a closing } or ].
//
// Nodes: numbered breadth-first, 0 is the root, kNoNode means none. Children
// of an object are its member values in document order, children of an
// array its elements. Every lookup on kNoNode, on a number past the last
// node or on a node of another kind answers "absent": kNoNode, 0 children,
// the given default. A member whose value has the wrong type counts as
// absent; with several members of one name the first counts.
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
  // size disagree, or maxDepth is out of range.
  bool Create(void* nodeStorage, uint32_t nodeBytes, uint32_t* indexStorage, uint32_t indexEntries,
              char* stringStorage, uint32_t stringBytes, bool inSitu, uint32_t maxDepth);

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

 private:
  struct Tree;  // the parser's objects, placed at the start of the node storage

  const void* NodeValue(uint32_t node) const;
  bool NumberNodes();
  void DestroyTree();

  void* nodeStorage_ = nullptr;
  uint32_t nodeBytes_ = 0;
  uint32_t* indexStorage_ = nullptr;
  uint32_t indexEntries_ = 0;
  char* stringStorage_ = nullptr;
  uint32_t stringBytes_ = 0;
  bool inSitu_ = false;
  uint32_t maxDepth_ = 0;
  Tree* tree_ = nullptr;
  uint32_t nodeCount_ = 0;
};

}  // namespace Korvane::Utils
