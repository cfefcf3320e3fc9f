// The module heap: where every block of the library comes from.
//
// While a host allocator is installed (by `Init`), blocks come from its
// `Alloc` and go back through its `Free`; otherwise from the C runtime's
// malloc and free. The library's global operator new and delete, in all
// forms, route here (module_heap.cpp), so strings, arrays, the store and the
// writers draw on this heap without knowing it.
//
// Thread safety: Allocate and Release may be called from any thread. The
// allocator pointer is a plain library-wide value: `SetHostAllocator` must not
// run while any other call into the library runs, and a block must be
// released under the same allocator it was allocated from.
#pragma once

#include <cstddef>

#include "qmt/host.h"

namespace QMT::Module::Heap {

void SetHostAllocator(HostAllocator* allocator);

// A block of at least `size` bytes, or null.
void* Allocate(size_t size);
// Releases a block from Allocate; null is ignored.
void Release(void* block);

}  // namespace QMT::Module::Heap
