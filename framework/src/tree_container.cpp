/*
 * Parses JSON text into a flat tree held wholly in storage the caller provides, then answers
 * lookups on it by node number. Create must accept the storage before CreateFromJsonString can
 * run; the parser then reads through TextStream, keeps its state in FixedStack and reports events
 * to Builder, which appends the entries. A node number is the index of an entry, and a container's
 * entry records its span, so lookups step over whole subtrees without pointers. Strings handed out
 * point into the parsed text and last only until that memory is reused or freed.
 */
#include "korvane/tree_container.h"

#include <cstddef>
#include <cstring>
#include <new>

#include <rapidjson/reader.h>

#include "korvane/log.h"

namespace Korvane::Utils {

namespace {

// One 32-bit entry per value and per member name: the kind in the low bits,
// above them the text's offset in the string area (strings, names) or the
// number of entries the value spans, itself included (objects, lists).
enum Kind : uint32_t {
  kNull = 0,
  kFalse = 1,
  kTrue = 2,
  kNumber = 3,
  kString = 4,
  kObject = 5,
  kList = 6,
  kName = 7,
};
constexpr uint32_t kKindBits = 3;
constexpr uint32_t kKindMask = (1u << kKindBits) - 1;
constexpr uint32_t kLargestPayload = (1u << (32 - kKindBits)) - 1;

constexpr uint32_t KindOf(uint32_t entry) {
  return entry & kKindMask;
}
constexpr uint32_t PayloadOf(uint32_t entry) {
  return entry >> kKindBits;
}
// A list spanning 3 entries becomes 3 << 3 | 6 = 30, from which KindOf gives 6 and PayloadOf gives
// 3. A payload above kLargestPayload would lose its top bits in the shift.
constexpr uint32_t MakeEntry(uint32_t kind, uint32_t payload) {
  return (payload << kKindBits) | kind;
}

// The parser's stack: two words per open object or list, so a fixed area
// holds any depth the container accepts. Running out (which the depth limit
// rules out) unwinds the parser; caught in CreateFromJsonString.
struct StackExhausted {};

constexpr size_t kStackBytes = 2 * sizeof(uint32_t) * (TreeContainer::kLargestDepth + 2);

class FixedStack {
 public:
  // The parser's templates need a default constructor; it gives no room.
  FixedStack() = default;
  explicit FixedStack(void* stack) : area(stack) {}
  void* Malloc(size_t size) {
    // The area is handed out whole and only once, as a second block would overlap the first.
    if (area == nullptr || size > kStackBytes || taken) throw StackExhausted{};
    taken = true;
    return area;
  }
  void* Realloc(void* block, size_t /*oldSize*/, size_t newSize) {
    if (block == nullptr) return Malloc(newSize);
    if (newSize > kStackBytes) throw StackExhausted{};
    // The first block already covers the whole area, so growth within kStackBytes moves nothing.
    return block;
  }
  static void Free(void*) {}

 private:
  void* area = nullptr;
  bool taken = false;
};

// Reads the text up to an end pointer; the parser writes unescaped strings
// back into it through Put.
class TextStream {
 public:
  typedef char Ch;

  TextStream(char* begin, char* last) : head(begin), src(begin), dst(begin), end(last) {}

  // The end reads as '\0', which the parser takes as the end of the text, so text given by length
  // needs no terminator.
  Ch Peek() const { return src < end ? *src : '\0'; }
  Ch Take() { return src < end ? *src++ : '\0'; }
  size_t Tell() const { return static_cast<size_t>(src - head); }

  // Writing starts at the read position and cannot overtake it: an escape such as \n is two
  // characters read and one written, and the terminator fits where the closing quote stood.
  Ch* PutBegin() { return dst = src; }
  void Put(Ch c) { *dst++ = c; }
  void Flush() {}
  size_t PutEnd(Ch* begin) { return static_cast<size_t>(dst - begin); }
  Ch* Push(size_t count) {
    Ch* begin = dst;
    dst += count;
    return begin;
  }
  void Pop(size_t count) { dst -= count; }

 private:
  Ch* head;
  Ch* src;
  Ch* dst;
  Ch* end;
};

}  // namespace

// Receives the parser's events and appends one entry per value and name, in
// document order.
class TreeContainer::Builder {
 public:
  Builder(TreeContainer& owner, const char* strings) : tree(owner), area(strings) {}

  bool Null() { return Add(kNull, 0); }
  bool Bool(bool value) { return Add(value ? kTrue : kFalse, 0); }
  // Only the fact that a number stood here is kept; its value is dropped.
  bool Int(int) { return Add(kNumber, 0); }
  bool Uint(unsigned) { return Add(kNumber, 0); }
  bool Int64(int64_t) { return Add(kNumber, 0); }
  bool Uint64(uint64_t) { return Add(kNumber, 0); }
  bool Double(double) { return Add(kNumber, 0); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return Add(kNumber, 0); }
  bool String(const char* text, rapidjson::SizeType, bool) { return AddText(kString, text); }
  bool Key(const char* text, rapidjson::SizeType, bool) { return AddText(kName, text); }
  bool StartObject() { return Open(kObject); }
  bool EndObject(rapidjson::SizeType) { return Close(kObject); }
  bool StartArray() { return Open(kList); }
  bool EndArray(rapidjson::SizeType) { return Close(kList); }

  bool tooDeep = false;
  bool tooMany = false;

 private:
  bool Add(uint32_t kind, uint32_t payload) {
    // Answering false makes the parser stop with an error; the flag lets CreateFromJsonString tell
    // this from malformed text.
    if (tree.entryCount == tree.Capacity()) {
      tooMany = true;
      return false;
    }
    tree.SetEntry(tree.entryCount++, MakeEntry(kind, payload));
    return true;
  }
  bool AddText(uint32_t kind, const char* text) {
    return Add(kind, static_cast<uint32_t>(text - area));
  }
  bool Open(uint32_t kind) {
    // With a limit of 2, [[1]] is accepted and the third bracket of [[[1]]] is refused. This check
    // also keeps the write to `open` within its bounds.
    if (depth == tree.maxDepth) {
      tooDeep = true;
      return false;
    }
    open[depth++] = tree.entryCount;
    // The span is not known yet; 1 holds the place until Close overwrites the entry.
    return Add(kind, 1);
  }
  bool Close(uint32_t kind) {
    const uint32_t start = open[--depth];
    // In {"a":[1,2],"b":"x"} the list starts at entry 2 and its numbers take 3 and 4, so
    // entryCount is 5 at its end and the span is 5 - 2 = 3. An empty container keeps a span of 1.
    tree.SetEntry(start, MakeEntry(kind, tree.entryCount - start));
    return true;
  }

  TreeContainer& tree;
  const char* area;
  uint32_t depth = 0;
  uint32_t open[kLargestDepth] = {};
};

namespace {

// The iterative parser keeps nesting in FixedStack instead of recursing, and in-situ parsing keeps
// string text off that stack, so its size depends on depth alone.
constexpr unsigned kBaseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseInsituFlag;

template <unsigned Flags>
rapidjson::ParseResult ParseWith(TextStream& stream, TreeContainer::Builder& builder,
                                 FixedStack& stack) {
  rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, FixedStack> reader(&stack,
                                                                                    kStackBytes);
  return reader.Parse<Flags>(stream, builder);
}

using ParseFunction = rapidjson::ParseResult (*)(TextStream&, TreeContainer::Builder&, FixedStack&);
// Indexed by comments (1) plus trailing commas (2), so the order must match the sum made in
// CreateFromJsonString: trailing commas alone pick entry 2.
constexpr ParseFunction kParsers[4] = {
    ParseWith<kBaseFlags>,
    ParseWith<kBaseFlags | rapidjson::kParseCommentsFlag>,
    ParseWith<kBaseFlags | rapidjson::kParseTrailingCommasFlag>,
    ParseWith<kBaseFlags | rapidjson::kParseCommentsFlag | rapidjson::kParseTrailingCommasFlag>,
};

}  // namespace

TreeContainer::~TreeContainer() = default;

uint32_t TreeContainer::Capacity() const {
  // Bytes left over after the last whole entry go unused: 10 node bytes and 3 index entries hold 2
  // + 3 = 5 entries.
  return nodeBytes / sizeof(uint32_t) + indexEntries;
}

uint32_t TreeContainer::Entry(uint32_t index) const {
  const uint32_t inNodeStorage = nodeBytes / sizeof(uint32_t);
  if (index >= inNodeStorage) return indexStorage[index - inNodeStorage];
  uint32_t entry;
  // The node storage comes as a plain void pointer with no promise of alignment, hence the copy;
  // entries past it continue in indexStorage.
  std::memcpy(&entry, static_cast<const char*>(nodeStorage) + index * sizeof entry, sizeof entry);
  return entry;
}

void TreeContainer::SetEntry(uint32_t index, uint32_t entry) {
  const uint32_t inNodeStorage = nodeBytes / sizeof(uint32_t);
  if (index >= inNodeStorage) {
    indexStorage[index - inNodeStorage] = entry;
  } else {
    std::memcpy(static_cast<char*>(nodeStorage) + index * sizeof entry, &entry, sizeof entry);
  }
}

bool TreeContainer::Create(void* nodes, uint32_t nodesSize, uint32_t* index, uint32_t indexSize,
                           char* strings, uint32_t stringsSize, bool parseInSitu,
                           uint32_t depthLimit) {
  entryCount = 0;
  // Cleared first, so that after a refusal CreateFromJsonString refuses too instead of using
  // earlier storage.
  nodeStorage = nullptr;
  // Summed in 64 bits so that it cannot wrap. Keeping the total within kLargestPayload means that
  // every span fits in an entry.
  const uint64_t entries = uint64_t{nodesSize} / sizeof(uint32_t) + indexSize;
  const bool storageFits = nodes != nullptr && nodesSize >= sizeof(uint32_t) && index != nullptr &&
                           indexSize >= 1 && entries <= kLargestPayload &&
                           (strings == nullptr) == (stringsSize == 0);
  if (!storageFits || depthLimit == 0 || depthLimit > kLargestDepth) {
    KLOG_WARNING("tree storage refused", nodesSize, indexSize, stringsSize, depthLimit);
    return false;
  }
  nodeStorage = nodes;
  nodeBytes = nodesSize;
  indexStorage = index;
  indexEntries = indexSize;
  stringStorage = strings;
  stringBytes = stringsSize;
  inSitu = parseInSitu;
  maxDepth = depthLimit;
  return true;
}

bool TreeContainer::CreateFromJsonString(char* text, int32_t length, bool allowComments,
                                         bool allowTrailingCommas) {
  entryCount = 0;
  if (nodeStorage == nullptr || text == nullptr || length < -1) {
    KLOG_WARNING("tree text refused", length);
    return false;
  }
  const size_t size = length == -1 ? std::strlen(text) : static_cast<size_t>(length);
  // Text offsets are stored as payloads, so the text may not be longer than the largest one.
  if (size > kLargestPayload) {
    KLOG_WARNING("tree text too long", static_cast<uint64_t>(size));
    return false;
  }
  // Without in-situ parsing the text is copied into the string storage and
  // parsed there, so that the caller's text stays as it was.
  char* parsed = text;
  if (!inSitu) {
    // One byte is kept for the terminator, so 16 bytes of storage take at most 15 characters.
    // Without string storage stringBytes is 0 and every text is refused here.
    if (size >= stringBytes) {
      KLOG_WARNING("tree string storage too small", static_cast<uint64_t>(size), stringBytes);
      return false;
    }
    std::memcpy(stringStorage, text, size);
    stringStorage[size] = '\0';
    parsed = stringStorage;
  }
  area = parsed;

  alignas(uint32_t) char stackArea[kStackBytes];
  FixedStack stack(stackArea);
  Builder builder(*this, parsed);
  TextStream stream(parsed, parsed + size);
  const size_t parser = (allowComments ? 1 : 0) | (allowTrailingCommas ? 2 : 0);
  rapidjson::ParseResult result;
  try {
    result = kParsers[parser](stream, builder, stack);
  } catch (const StackExhausted&) {
    KLOG_WARNING("tree parse stack exhausted", maxDepth);
    entryCount = 0;
    return false;
  }
  if (!result.IsError()) return true;
  if (builder.tooDeep) {
    KLOG_WARNING("tree too deep", maxDepth);
  } else if (builder.tooMany) {
    KLOG_WARNING("tree has too many nodes", Capacity());
  } else {
    KLOG_WARNING("tree text malformed", static_cast<uint32_t>(result.Code()),
                 static_cast<uint64_t>(result.Offset()));
  }
  // Drops the entries added before the error, so a failed parse leaves an empty tree. An in-situ
  // text may already have been altered by then.
  entryCount = 0;
  return false;
}

uint32_t TreeContainer::Span(uint32_t index) const {
  const uint32_t entry = Entry(index);
  const uint32_t kind = KindOf(entry);
  return kind == kObject || kind == kList ? PayloadOf(entry) : 1;
}

uint32_t TreeContainer::ValueKind(uint32_t node) const {
  // Numbers past the last entry answer kName, which no test for a value accepts. The getters rely
  // on this when they pass on a kNoNode from a failed lookup.
  if (node >= entryCount) return kName;
  return KindOf(Entry(node));
}

const char* TreeContainer::Text(uint32_t index) const {
  return area + PayloadOf(Entry(index));
}

// Walks the children of an object or list node, calling `visit` with each
// child's position and node number (and name entry, for an object) until it
// answers true; the node number of that child, or kNoNode.
template <typename Visit>
uint32_t TreeContainer::FindChild(uint32_t node, Visit visit) const {
  const uint32_t kind = ValueKind(node);
  if (kind != kObject && kind != kList) return kNoNode;
  const uint32_t end = node + Span(node);
  uint32_t position = 0;
  for (uint32_t child = node + 1; child < end; ++position) {
    const uint32_t name = kind == kObject ? child++ : kNoNode;
    if (visit(position, child, name)) return child;
    // Skips the child with all it contains. In {"a":[1,2],"b":"x"} the first child is node 2 with
    // span 3, so the walk goes on at entry 5, the name "b", whose value is node 6.
    child += Span(child);
  }
  return kNoNode;
}

uint32_t TreeContainer::GetNodeChild(uint32_t node, const char* name) const {
  if (name == nullptr || ValueKind(node) != kObject) return kNoNode;
  // The walk stops at the first match, so of two members with the same name the earlier one is
  // found.
  return FindChild(node, [this, name](uint32_t, uint32_t, uint32_t nameEntry) {
    return std::strcmp(Text(nameEntry), name) == 0;
  });
}

uint32_t TreeContainer::GetNodeChild(uint32_t node, uint32_t position) const {
  return FindChild(node, [position](uint32_t at, uint32_t, uint32_t) { return at == position; });
}

uint32_t TreeContainer::GetNodeChildrenCount(uint32_t node) const {
  uint32_t count = 0;
  // The visitor never answers true, so the walk passes every child; a node that is no container
  // counts 0.
  FindChild(node, [&count](uint32_t, uint32_t, uint32_t) {
    ++count;
    return false;
  });
  return count;
}

bool TreeContainer::IsObject(uint32_t node) const {
  return ValueKind(node) == kObject;
}

bool TreeContainer::IsList(uint32_t node) const {
  return ValueKind(node) == kList;
}

const char* TreeContainer::GetNodeValueString(uint32_t node, const char* name,
                                              const char* defaultValue) const {
  const uint32_t member = GetNodeChild(node, name);
  // A missing member and one of another kind both give the default.
  return ValueKind(member) == kString ? Text(member) : defaultValue;
}

const char* TreeContainer::GetNodeValueStringIdx(uint32_t node, uint32_t position,
                                                 const char* defaultValue) const {
  const uint32_t child = GetNodeChild(node, position);
  return ValueKind(child) == kString ? Text(child) : defaultValue;
}

bool TreeContainer::GetNodeValueBool(uint32_t node, const char* name, bool defaultValue) const {
  const uint32_t kind = ValueKind(GetNodeChild(node, name));
  if (kind == kTrue) return true;
  if (kind == kFalse) return false;
  // There is no conversion: a number 1 or a string "true" gives the default as well.
  return defaultValue;
}

}  // namespace Korvane::Utils
