// The blocks of a text pool.
#include "store/text_pool.h"

#include <new>

namespace Korvane::Collections::DB {

bool TextPool::Reserve(size_t bytes) {
  if (bytes <= left) return true;
  // One allocation holds the header and the bytes behind it, so Reserve(100) asks for
  // sizeof(Block) + 100.
  auto* memory = new (std::nothrow) char[sizeof(Block) + bytes];
  if (memory == nullptr) return false;
  auto* block = new (memory) Block{last};
  last = block;
  // Bytes still unused in the former block are given up.
  free = memory + sizeof(Block);
  left = bytes;
  return true;
}

char* TextPool::Take(size_t bytes) {
  if (bytes > left) return nullptr;
  char* taken = free;
  free += bytes;
  left -= bytes;
  return taken;
}

void TextPool::Release() {
  while (last != nullptr) {
    // The link lies inside the block, so it is read before the delete.
    Block* previous = last->previous;
    delete[] reinterpret_cast<char*>(last);
    last = previous;
  }
  free = nullptr;
  left = 0;
}

}  // namespace Korvane::Collections::DB
