// RedBlackTree<Key, Value>: an array-backed red-black tree of (key, value)
// entries, addressed by 32-bit entry indices (kNone = none).
//
// The tree stores no order of its own: every search is given a comparison
// that says, for an entry, whether the searched item lies to its left (-1),
// to its right (+1) or is equal (0). A caller that keeps its real keys
// elsewhere (the record store keeps node indices as tree keys and compares
// the keys of its node array) therefore needs no copy of them in the tree.
//
// Entries live in one growable array (store/array.h) and are never removed
// from it: an erased entry is unlinked, its links cleared, and pushed onto a
// free list that is reused last-freed first. Erasing an entry with two
// children swaps its place in the tree with its in-order successor, so every
// other entry keeps its index (callers may hold entry indices). The array's
// count only grows until Clear or FreeStorage.
//
// Invariants between operations: the root is black; no red entry has a red
// child; every path from an entry down to an absent child crosses the same
// number of black entries; parent and child links agree; `count` entries are
// reachable from `root`; every other entry below the array's count is on the
// free list (links none), chained through `nextFree` from `freeHead`.
// Colour 2 (double black) exists only inside a removal.
//
// Ownership: the tree owns its entry array and its optional mutex.
//
// Thread safety: with a mutex (the default construction, or Create with
// useMutex), InsertAtLocation, Erase, EraseIterator, Clear and FreeStorage
// hold it for their whole run and Count reads under it; Search and Entry do
// not lock, so a caller that searches while others modify must serialise
// itself. Without a mutex the caller serialises every call.
//
// Failures are logged (warnings for refused operations; the array logs its
// own growth failures) and answered false; nothing throws.
#pragma once

#include <cstdint>

#include "korvane/growth.h"
#include "korvane/log.h"
#include "korvane/threading.h"
#include "store/array.h"

namespace Korvane::Collections {

template <typename Key, typename Value>
class RedBlackTree {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;

  enum Color : uint8_t { kRed = 0, kBlack = 1, kDoubleBlack = 2 };
  // The side of a parent where an entry hangs.
  enum Side : uint8_t { kLeft = 1, kRight = 2 };

  // The array sizes a tree takes when it must create itself for an insertion.
  static constexpr uint32_t kDefaultMaxEntries = 100000;
  static constexpr uint32_t kDefaultGrowth = 16;

  // One entry; the default value is a new, unlinked, red entry.
  struct Node {
    Key key{};
    Value value{};
    uint32_t left = kNone;
    uint32_t right = kNone;
    uint32_t parent = kNone;
    uint32_t nextFree = kNone;
    uint8_t color = kRed;
  };

  // -1 when `entry` sorts after `item` (go left), +1 when before (go right),
  // 0 when equal.
  using Compare = int (*)(const void* item, const Node& entry, const void* context);

  // Where a search ended: the entry found (or kNone), the last entry visited
  // (kNone for an empty tree) and the side taken from it, which after a miss
  // name the empty child slot where the item belongs.
  struct SearchResult {
    uint32_t found = kNone;
    uint32_t parent = kNone;
    uint8_t side = kRight;
  };

  // A valid, empty tree with its own mutex and a default entry array (its own
  // mutex, no storage, at most 256 entries).
  RedBlackTree() {
    mutex = OS::Threading::MutexCreate();
    valid = 1;
  }

  ~RedBlackTree() {
    {
      OS::Threading::MutexGuard lock(mutex);
      root = kNone;
    }
    OS::Threading::MutexDestroy(mutex);
  }

  RedBlackTree(const RedBlackTree&) = delete;
  RedBlackTree& operator=(const RedBlackTree&) = delete;

  // Recreates the tree empty, its array with room for `initial` entries, at
  // most `max`, growing by `growth` of `growthType`; with or without mutexes.
  // The result is also the tree's validity.
  bool Create(uint32_t initial, uint32_t max, uint32_t growth, bool useMutex,
              GrowType::Type growthType) {
    OS::Threading::MutexDestroy(mutex);
    mutex = useMutex ? OS::Threading::MutexCreate() : nullptr;
    OS::Threading::MutexGuard lock(mutex);
    root = kNone;
    const bool created =
        (!useMutex || mutex != nullptr) && nodes.Create(initial, max, growth, useMutex, growthType);
    count = 0;
    freeHead = kNone;
    valid = created ? 1 : 0;
    return created;
  }

  // Adds (key, value) as the child of `parent` on `side` (kLeft, any other
  // value: right), or as the root of an empty tree when `parent` is kNone,
  // then rebalances. False, with the tree unchanged, when the tree is not
  // empty and no parent is given, when the parent is not an entry of the
  // tree or its child slot is taken, or when the array cannot grow.
  bool InsertAtLocation(Key key, Value value, uint32_t parent, uint8_t side) {
    if (valid == 0 && !Create(0, kDefaultMaxEntries, kDefaultGrowth, true, GrowType::kFixedStep)) {
      return false;
    }
    OS::Threading::MutexGuard lock(mutex);
    const bool rightSide = side != kLeft;
    if (parent == kNone) {
      if (root != kNone) return false;
    } else {
      if (!IsInTree(parent)) {
        KLOG_WARNING("tree insert: parent is not an entry of the tree", parent);
        return false;
      }
      if (Link(parent, rightSide) != kNone) {
        KLOG_WARNING("tree insert: child slot taken", parent, static_cast<uint32_t>(side));
        return false;
      }
    }
    Node entry;
    entry.key = key;
    entry.value = value;
    entry.parent = parent;
    uint32_t slot = freeHead;
    if (slot != kNone) {
      freeHead = nodes[slot].nextFree;
      nodes[slot] = entry;
    } else {
      slot = nodes.Count();
      if (!nodes.Add(entry)) return false;
    }
    if (parent == kNone) {
      root = slot;
    } else {
      Link(parent, rightSide) = slot;
    }
    ++count;
    FixAfterInsert(slot);
    return true;
  }

  // Removes the entry equal to `item` under `compare` (given `context`).
  bool Erase(const void* item, Compare compare, const void* context) {
    if (valid == 0) {
      KLOG_WARNING("tree erase: tree not created");
      return false;
    }
    OS::Threading::MutexGuard lock(mutex);
    const SearchResult result =
        Search([&](const Node& entry) { return compare(item, entry, context); });
    if (result.found == kNone) {
      KLOG_WARNING("tree erase: item not found");
      return false;
    }
    RemoveEntry(result.found);
    return true;
  }

  // Removes entry `index`; refused for an index that is not in the tree.
  bool EraseIterator(uint32_t index) {
    if (valid == 0 || index == kNone) {
      KLOG_WARNING("tree erase: no tree or no entry", index);
      return false;
    }
    OS::Threading::MutexGuard lock(mutex);
    if (!IsInTree(index)) {
      KLOG_WARNING("tree erase: entry is not in the tree", index);
      return false;
    }
    RemoveEntry(index);
    return true;
  }

  // Empties the tree, keeping the array's storage.
  void Clear() {
    OS::Threading::MutexGuard lock(mutex);
    nodes.Truncate();
    ResetLinks();
  }

  // Empties the tree and frees the array's storage; the array keeps its
  // maximum, growth and mutex. The result is also the tree's validity.
  bool FreeStorage() {
    OS::Threading::MutexGuard lock(mutex);
    const uint32_t arrayFlags = nodes.Flags();
    const auto growthType =
        (arrayFlags & ArrayFlags::kPercentGrowth) != 0 ? GrowType::kPercent : GrowType::kFixedStep;
    valid = nodes.Create(0, nodes.Max(), arrayFlags & ArrayFlags::kGrowthParameterMask,
                         nodes.HasMutex(), growthType)
                ? 1
                : 0;
    ResetLinks();
    return valid != 0;
  }

  // Walks down from the root with `compare(entry)` (-1 left, +1 right, 0
  // found). Takes no lock.
  template <typename Comparer>
  SearchResult Search(const Comparer& compare) const {
    SearchResult result;
    uint32_t at = root;
    while (at != kNone) {
      result.parent = at;
      const Node& entry = nodes[at];
      const int order = compare(entry);
      if (order == 0) {
        result.found = at;
        break;
      }
      if (order < 0) {
        result.side = kLeft;
        at = entry.left;
      } else {
        result.side = kRight;
        at = entry.right;
      }
    }
    return result;
  }

  // Entries in the tree (read under the mutex).
  uint32_t Count() const {
    OS::Threading::MutexGuard lock(mutex);
    return count;
  }
  uint32_t Root() const { return root; }
  uint32_t FreeHead() const { return freeHead; }
  bool IsValid() const { return valid != 0; }
  bool HasMutex() const { return mutex != nullptr; }
  // The entry array: entries in use or free, and storage allocated.
  uint32_t EntryCount() const { return nodes.Count(); }
  uint32_t EntryCapacity() const { return nodes.Capacity(); }
  // Entry `index` (below EntryCount()); takes no lock.
  const Node& Entry(uint32_t index) const { return nodes[index]; }

 private:
  // The entry array, with the in-place access the tree's links need.
  class EntryArray : public Array<Node> {
   public:
    Node& operator[](uint32_t index) { return this->items[index]; }
    const Node& operator[](uint32_t index) const { return this->items[index]; }
    // Forgets every element, keeping the storage.
    void Truncate() {
      OS::Threading::MutexGuard lock(this->mutex);
      this->count = 0;
    }
  };

  uint8_t ColorOf(uint32_t index) const {
    return index == kNone ? static_cast<uint8_t>(kBlack) : nodes[index].color;
  }

  // The child link of `index` on the right (true) or left (false) side.
  uint32_t& Link(uint32_t index, bool rightSide) {
    Node& entry = nodes[index];
    return rightSide ? entry.right : entry.left;
  }

  // True for an entry linked into the tree (not free, not beyond the array).
  bool IsInTree(uint32_t index) const {
    return index < nodes.Count() && (index == root || nodes[index].parent != kNone);
  }

  void ResetLinks() {
    count = 0;
    root = kNone;
    freeHead = kNone;
  }

  // Makes `replacement` the child of `parent` where `child` was (or the root
  // when `parent` is kNone). Does not touch `replacement`'s parent link.
  void ReplaceChild(uint32_t parent, uint32_t child, uint32_t replacement) {
    if (parent == kNone) {
      root = replacement;
    } else if (nodes[parent].left == child) {
      nodes[parent].left = replacement;
    } else {
      nodes[parent].right = replacement;
    }
  }

  // Leftward: lifts a's right child b into a's place, a becomes
  // b's left child and b's former left subtree a's right subtree. The other
  // direction mirrors it.
  void Rotate(uint32_t a, bool leftward) {
    const bool risingSide = leftward;  // the right child rises in a left rotation
    const uint32_t b = Link(a, risingSide);
    const uint32_t inner = Link(b, !risingSide);
    Link(a, risingSide) = inner;
    if (inner != kNone) nodes[inner].parent = a;
    const uint32_t parent = nodes[a].parent;
    ReplaceChild(parent, a, b);
    nodes[b].parent = parent;
    Link(b, !risingSide) = a;
    nodes[a].parent = b;
  }

  void FixAfterInsert(uint32_t x) {
    for (;;) {
      uint32_t parent = nodes[x].parent;
      if (parent == kNone || nodes[parent].color != kRed) break;
      // A red parent is never the root, so the grandparent exists.
      const uint32_t grandparent = nodes[parent].parent;
      const bool parentIsRight = nodes[grandparent].right == parent;
      const uint32_t uncle = Link(grandparent, !parentIsRight);
      if (ColorOf(uncle) == kRed) {
        nodes[parent].color = kBlack;
        nodes[uncle].color = kBlack;
        nodes[grandparent].color = kRed;
        x = grandparent;
        continue;
      }
      if (Link(parent, !parentIsRight) == x) {
        // Inner child: turn it into an outer one.
        x = parent;
        Rotate(x, !parentIsRight);
        parent = nodes[x].parent;
      }
      nodes[parent].color = kBlack;
      nodes[grandparent].color = kRed;
      Rotate(grandparent, parentIsRight);
    }
    nodes[root].color = kBlack;
  }

  // Gives entry n (with two children) the place of its in-order successor s
  // and s the place of n, colours included, so that n has at most one child
  // and s (with its key and value) keeps its index.
  void SwapWithSuccessor(uint32_t n) {
    Node& entry = nodes[n];
    if (entry.left == kNone || entry.right == kNone) return;
    uint32_t s = entry.right;
    while (nodes[s].left != kNone) s = nodes[s].left;
    Node& successor = nodes[s];
    const uint32_t parent = entry.parent;
    const uint32_t left = entry.left;
    const uint32_t right = entry.right;
    const uint32_t successorParent = successor.parent;
    const uint32_t successorRight = successor.right;

    ReplaceChild(parent, n, s);
    successor.parent = parent;
    successor.left = left;
    nodes[left].parent = s;
    if (successorParent == n) {
      successor.right = n;
      entry.parent = s;
    } else {
      successor.right = right;
      nodes[right].parent = s;
      nodes[successorParent].left = n;
      entry.parent = successorParent;
    }
    entry.left = kNone;
    entry.right = successorRight;
    if (successorRight != kNone) nodes[successorRight].parent = n;
    const uint8_t color = entry.color;
    entry.color = successor.color;
    successor.color = color;
  }

  // Repairs the black height above entry x, which carries an extra black.
  void FixDoubleBlack(uint32_t x) {
    while (x != root && nodes[x].color == kDoubleBlack) {
      const uint32_t parent = nodes[x].parent;
      const bool xIsRight = nodes[parent].right == x;
      uint32_t sibling = Link(parent, !xIsRight);
      if (nodes[sibling].color == kRed) {
        nodes[sibling].color = kBlack;
        nodes[parent].color = kRed;
        Rotate(parent, !xIsRight);
        sibling = Link(parent, !xIsRight);
      }
      uint32_t nearChild = Link(sibling, xIsRight);
      uint32_t farChild = Link(sibling, !xIsRight);
      if (ColorOf(nearChild) == kBlack && ColorOf(farChild) == kBlack) {
        nodes[sibling].color = kRed;
        nodes[x].color = kBlack;
        nodes[parent].color = nodes[parent].color == kRed ? kBlack : kDoubleBlack;
        x = parent;
        continue;
      }
      if (ColorOf(farChild) == kBlack) {
        // Bring the red child to the far side.
        nodes[nearChild].color = kBlack;
        nodes[sibling].color = kRed;
        Rotate(sibling, xIsRight);
        sibling = Link(parent, !xIsRight);
        farChild = Link(sibling, !xIsRight);
      }
      nodes[sibling].color = nodes[parent].color;
      nodes[parent].color = kBlack;
      nodes[farChild].color = kBlack;
      Rotate(parent, !xIsRight);
      nodes[x].color = kBlack;
      return;
    }
    if (nodes[x].color == kDoubleBlack) nodes[x].color = kBlack;
  }

  // Unlinks entry n, which has at most one child, and frees it.
  void RemoveNode(uint32_t n) {
    Node& entry = nodes[n];
    const uint32_t child = entry.left != kNone ? entry.left : entry.right;
    if (n == root) {
      root = child;
      if (child != kNone) {
        nodes[child].parent = kNone;
        nodes[child].color = entry.color;
      }
    } else if (entry.color == kRed || ColorOf(child) == kRed) {
      ReplaceChild(entry.parent, n, child);
      if (child != kNone) {
        nodes[child].parent = entry.parent;
        nodes[child].color = kBlack;
      }
    } else {
      // A black entry with one child always has a red one, so n is a leaf.
      entry.color = kDoubleBlack;
      FixDoubleBlack(n);
      ReplaceChild(entry.parent, n, kNone);
    }
    entry.left = kNone;
    entry.right = kNone;
    entry.parent = kNone;
    entry.nextFree = freeHead;
    freeHead = n;
  }

  void RemoveEntry(uint32_t n) {
    SwapWithSuccessor(n);
    RemoveNode(n);
    --count;
  }

  uint32_t root = kNone;
  EntryArray nodes;
  uint32_t count = 0;
  uint32_t freeHead = kNone;
  uint8_t valid = 0;
  OS::Threading::Mutex mutex = nullptr;
};

}  // namespace Korvane::Collections
