// The library's two exported entry points; everything else is hidden.
#include "module/decoy_module.h"
#include "module/module_heap.h"

#define QMT_EXPORT extern "C" __attribute__((visibility("default")))

QMT_EXPORT QMT::Module::Interface* Init(QMT::Module::HostAllocator* allocator) {
  QMT::Module::Heap::SetHostAllocator(allocator);
  return QMT::Module::decoy::Create();
}

QMT_EXPORT void Uninit() {
  QMT::Module::Heap::SetHostAllocator(nullptr);
}
