// TextPool: the memory of many texts read together, in few large blocks,
// from which strings borrow their storage (korvane/string.h, `Borrow`).
//
// A store's load reads thousands of short paths; a block the size of the
// section they come from holds all of them, so that the load makes one
// allocation per section instead of one per path. Blocks are never reused
// or shrunk while the pool lives: a string that borrowed from one may be
// overwritten in place or leave for owned storage, and its bytes stay
// where they were until `Release`.
//
// Ownership: the pool owns its blocks; whoever holds strings borrowing from
// it releases the pool only after they are gone. Thread safety: none; the
// pool is used by one thread at a time (the store's, under its lock).
#pragma once

#include <cstddef>

namespace Korvane::Collections::DB {

class TextPool {
 public:
  TextPool() = default;
  ~TextPool() { Release(); }
  TextPool(const TextPool&) = delete;
  TextPool& operator=(const TextPool&) = delete;

  // Makes the next `Take`s come from one block of at least `bytes` bytes,
  // allocated now; false (the pool as it was) when it cannot be had.
  bool Reserve(size_t bytes);
  // `bytes` bytes of the current block, or null when it has no room left
  // (the caller then falls back to owned storage).
  char* Take(size_t bytes);
  // Frees every block.
  void Release();

 private:
  // A block: the previous block, then its bytes.
  struct Block {
    Block* previous;
  };

  Block* last = nullptr;
  char* free = nullptr;
  size_t left = 0;
};

}  // namespace Korvane::Collections::DB
