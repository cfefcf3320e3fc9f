#include "korvane/tree_container.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include <rapidjson/allocators.h>
#include <rapidjson/document.h>
#include <rapidjson/reader.h>

#include "korvane/log.h"

namespace Korvane::Utils {

namespace {

// Thrown by the allocator below when the caller's storage is used up; the
// parser does not check allocation results, so failing has to unwind it.
// Caught in CreateFromJsonString; never leaves this file.
struct StorageExhausted {};

// Hands out the caller's string storage once the node storage is full.
class AreaAllocator {
 public:
  // The parser's templates need a default constructor; it gives no room.
  AreaAllocator() = default;
  AreaAllocator(char* area, size_t size) : next_(area), left_(area == nullptr ? 0 : size) {}

  void* Malloc(size_t size) {
    void* start = next_;
    if (size == 0 || std::align(alignof(std::max_align_t), size, start, left_) == nullptr) {
      throw StorageExhausted{};
    }
    next_ = static_cast<char*>(start) + size;
    left_ -= size;
    return start;
  }
  static void Free(void*) {}

 private:
  void* next_ = nullptr;
  size_t left_ = 0;
};

using Pool = rapidjson::MemoryPoolAllocator<AreaAllocator>;
using Document = rapidjson::GenericDocument<rapidjson::UTF8<>, Pool, Pool>;
using Value = rapidjson::GenericValue<rapidjson::UTF8<>, Pool>;

// The initial parse stack; it grows inside the pool as needed.
constexpr size_t kStackCapacity = 256;
// Node storage left for the pool after the parser's objects.
constexpr size_t kSmallestPool = 256;

// The string storage goes to the pool as one chunk (less the chunk's header
// and alignment), so the parser's growing buffers can expand in place there.
constexpr size_t kChunkOverhead = 64;
size_t OverflowChunk(size_t stringBytes) {
  return stringBytes > kChunkOverhead ? stringBytes - kChunkOverhead : 1;
}

// Reads the caller's text up to an end pointer; with in-situ parsing the
// parser writes unescaped strings back into the text through Put.
class TextStream {
 public:
  typedef char Ch;

  TextStream(char* begin, char* end) : head_(begin), src_(begin), dst_(begin), end_(end) {}

  Ch Peek() const { return src_ < end_ ? *src_ : '\0'; }
  Ch Take() { return src_ < end_ ? *src_++ : '\0'; }
  size_t Tell() const { return static_cast<size_t>(src_ - head_); }

  Ch* PutBegin() { return dst_ = src_; }
  void Put(Ch c) { *dst_++ = c; }
  void Flush() {}
  size_t PutEnd(Ch* begin) { return static_cast<size_t>(dst_ - begin); }
  Ch* Push(size_t count) {
    Ch* begin = dst_;
    dst_ += count;
    return begin;
  }
  void Pop(size_t count) { dst_ -= count; }

 private:
  Ch* head_;
  Ch* src_;
  Ch* dst_;
  Ch* end_;
};

constexpr size_t kInSitu = 1;
constexpr size_t kComments = 2;
constexpr size_t kTrailingCommas = 4;

constexpr unsigned FlagsOf(size_t options) {
  // Iterative parsing keeps deep nesting off the call stack.
  unsigned flags = rapidjson::kParseIterativeFlag;
  if (options & kInSitu) flags |= rapidjson::kParseInsituFlag;
  if (options & kComments) flags |= rapidjson::kParseCommentsFlag;
  if (options & kTrailingCommas) flags |= rapidjson::kParseTrailingCommasFlag;
  return flags;
}

template <unsigned Flags>
bool ParseWith(Document& document, TextStream& stream) {
  document.ParseStream<Flags>(stream);
  return !document.HasParseError();
}

using ParseFunction = bool (*)(Document&, TextStream&);

template <size_t... Options>
constexpr std::array<ParseFunction, sizeof...(Options)> MakeParsers(
    std::index_sequence<Options...>) {
  return {ParseWith<FlagsOf(Options)>...};
}

constexpr auto kParsers = MakeParsers(std::make_index_sequence<8>());

const Value& AsValue(const void* value) {
  return *static_cast<const Value*>(value);
}

uint32_t ChildCount(const Value& value) {
  if (value.IsObject()) return value.MemberCount();
  if (value.IsArray()) return value.Size();
  return 0;
}

const Value* ChildAt(const Value& value, uint32_t position) {
  if (position >= ChildCount(value)) return nullptr;
  if (value.IsObject()) return &(value.MemberBegin() + position)->value;
  return &value[position];
}

}  // namespace

struct TreeContainer::Tree {
  Tree(void* poolStorage, size_t poolBytes, char* stringStorage, size_t stringBytes)
      : overflow(stringStorage, stringBytes),
        pool(poolStorage, poolBytes, OverflowChunk(stringBytes), &overflow),
        document(&pool, kStackCapacity, &pool) {}

  AreaAllocator overflow;
  Pool pool;
  Document document;
};

TreeContainer::~TreeContainer() {
  DestroyTree();
}

void TreeContainer::DestroyTree() {
  if (tree_ != nullptr) tree_->~Tree();
  tree_ = nullptr;
  nodeCount_ = 0;
}

bool TreeContainer::Create(void* nodeStorage, uint32_t nodeBytes, uint32_t* indexStorage,
                           uint32_t indexEntries, char* stringStorage, uint32_t stringBytes,
                           bool inSitu, uint32_t maxDepth) {
  DestroyTree();
  nodeStorage_ = nullptr;
  const bool storageFits = nodeStorage != nullptr &&
                           nodeBytes >= alignof(Tree) + sizeof(Tree) + kSmallestPool &&
                           indexStorage != nullptr && indexEntries >= 2 &&
                           (stringStorage == nullptr) == (stringBytes == 0);
  if (!storageFits || maxDepth == 0 || maxDepth > kLargestDepth) {
    KLOG_WARNING("tree storage refused", nodeBytes, indexEntries, stringBytes, maxDepth);
    return false;
  }
  nodeStorage_ = nodeStorage;
  nodeBytes_ = nodeBytes;
  indexStorage_ = indexStorage;
  indexEntries_ = indexEntries;
  stringStorage_ = stringStorage;
  stringBytes_ = stringBytes;
  inSitu_ = inSitu;
  maxDepth_ = maxDepth;
  return true;
}

bool TreeContainer::CreateFromJsonString(char* text, int32_t length, bool allowComments,
                                         bool allowTrailingCommas) {
  DestroyTree();
  if (nodeStorage_ == nullptr || text == nullptr || length < -1) {
    KLOG_WARNING("tree text refused", length);
    return false;
  }
  const size_t size = length == -1 ? std::strlen(text) : static_cast<size_t>(length);

  void* start = nodeStorage_;
  size_t space = nodeBytes_;
  std::align(alignof(Tree), sizeof(Tree), start, space);
  char* poolStorage = static_cast<char*>(start) + sizeof(Tree);
  const size_t poolBytes = space - sizeof(Tree);
  tree_ = new (start) Tree(poolStorage, poolBytes, stringStorage_, stringBytes_);

  const size_t options = (inSitu_ ? kInSitu : 0) | (allowComments ? kComments : 0) |
                         (allowTrailingCommas ? kTrailingCommas : 0);
  TextStream stream(text, text + size);
  bool parsed = false;
  try {
    parsed = kParsers[options](tree_->document, stream);
  } catch (const StorageExhausted&) {
    KLOG_WARNING("tree storage exhausted", nodeBytes_, stringBytes_);
    DestroyTree();
    return false;
  }
  if (!parsed) {
    KLOG_WARNING("tree text malformed", static_cast<uint32_t>(tree_->document.GetParseError()),
                 static_cast<uint64_t>(tree_->document.GetErrorOffset()));
    DestroyTree();
    return false;
  }
  if (!NumberNodes()) {
    DestroyTree();
    return false;
  }
  return true;
}

// Numbers the nodes breadth-first, so that the children of a node have
// consecutive numbers: entry 2n is the parent of node n, entry 2n + 1 the
// number of its first child.
bool TreeContainer::NumberNodes() {
  const uint32_t capacity = indexEntries_ / 2;
  uint32_t count = 1;
  indexStorage_[0] = kNoNode;
  uint32_t depth = 1;
  uint32_t depthEnd = 1;  // first node of the next depth
  for (uint32_t node = 0; node < count; ++node) {
    if (node == depthEnd) {
      ++depth;
      depthEnd = count;
    }
    const Value& value = AsValue(NodeValue(node));
    indexStorage_[2 * node + 1] = count;
    if (!value.IsObject() && !value.IsArray()) continue;
    if (depth > maxDepth_) {
      KLOG_WARNING("tree too deep", maxDepth_);
      return false;
    }
    const uint32_t children = ChildCount(value);
    if (children > capacity - count) {
      KLOG_WARNING("tree has too many nodes", capacity);
      return false;
    }
    for (uint32_t i = 0; i < children; ++i) indexStorage_[2 * (count + i)] = node;
    count += children;
  }
  nodeCount_ = count;
  return true;
}

// Found from the root down; the path is at most maxDepth + 1 nodes long.
const void* TreeContainer::NodeValue(uint32_t node) const {
  if (node == 0) return static_cast<const Value*>(&tree_->document);
  const uint32_t parent = indexStorage_[2 * node];
  const uint32_t position = node - indexStorage_[2 * parent + 1];
  return ChildAt(AsValue(NodeValue(parent)), position);
}

namespace {

// The position of the first member called `name`, or kNoNode.
uint32_t MemberPosition(const Value& object, const char* name) {
  if (name == nullptr || !object.IsObject()) return TreeContainer::kNoNode;
  const auto member = object.FindMember(name);
  if (member == object.MemberEnd()) return TreeContainer::kNoNode;
  return static_cast<uint32_t>(member - object.MemberBegin());
}

const Value* MemberValue(const Value& object, const char* name) {
  const uint32_t position = MemberPosition(object, name);
  return position == TreeContainer::kNoNode ? nullptr : ChildAt(object, position);
}

}  // namespace

uint32_t TreeContainer::GetNodeChild(uint32_t node, const char* name) const {
  if (node >= nodeCount_) return kNoNode;
  const uint32_t position = MemberPosition(AsValue(NodeValue(node)), name);
  return position == kNoNode ? kNoNode : indexStorage_[2 * node + 1] + position;
}

uint32_t TreeContainer::GetNodeChild(uint32_t node, uint32_t position) const {
  if (node >= nodeCount_) return kNoNode;
  if (position >= ChildCount(AsValue(NodeValue(node)))) return kNoNode;
  return indexStorage_[2 * node + 1] + position;
}

uint32_t TreeContainer::GetNodeChildrenCount(uint32_t node) const {
  if (node >= nodeCount_) return 0;
  return ChildCount(AsValue(NodeValue(node)));
}

const char* TreeContainer::GetNodeValueString(uint32_t node, const char* name,
                                              const char* defaultValue) const {
  if (node >= nodeCount_) return defaultValue;
  const Value* value = MemberValue(AsValue(NodeValue(node)), name);
  return value != nullptr && value->IsString() ? value->GetString() : defaultValue;
}

const char* TreeContainer::GetNodeValueStringIdx(uint32_t node, uint32_t position,
                                                 const char* defaultValue) const {
  if (node >= nodeCount_) return defaultValue;
  const Value* value = ChildAt(AsValue(NodeValue(node)), position);
  return value != nullptr && value->IsString() ? value->GetString() : defaultValue;
}

bool TreeContainer::GetNodeValueBool(uint32_t node, const char* name, bool defaultValue) const {
  if (node >= nodeCount_) return defaultValue;
  const Value* value = MemberValue(AsValue(NodeValue(node)), name);
  return value != nullptr && value->IsBool() ? value->GetBool() : defaultValue;
}

}  // namespace Korvane::Utils
