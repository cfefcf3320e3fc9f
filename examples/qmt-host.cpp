// A minimal host of the decoy module: loads it, prints its diagnostics as
// readable lines with the log catalog, creates the module object, attaches
// it without host services (which the module refuses, with a diagnostic),
// and destroys it again. Build it against the installed headers (one line):
//   g++ -std=c++20 -o qmt-host qmt-host.cpp
//     -DQMT_DECOY_MODULE="\"$(pkg-config --variable=module qmt)\""
//     $(pkg-config --cflags --libs qmt) -ldl
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "korvane/log_catalog.h"
#include "qmt/host.h"
#include "qmt/log.h"
#include "qmt/module.h"

namespace {

// Blocks the module asks the host for come from the C heap.
class MallocAllocator final : public QMT::Module::HostAllocator {
 public:
  void* Alloc(size_t size) override { return std::malloc(size); }
  void Free(void* block, uint64_t*) override { std::free(block); }
};

void PrintRecord(const Korvane::Log::Record* record) {
  std::printf("%s\n", Korvane::Log::RenderRecord(*record).c_str());
}

}  // namespace

int main() {
  void* library = dlopen(QMT_DECOY_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "cannot load the module: %s\n", dlerror());
    return 1;
  }
  auto init = reinterpret_cast<QmtInitFunction>(dlsym(library, "Init"));
  auto uninit = reinterpret_cast<QmtUninitFunction>(dlsym(library, "Uninit"));
  if (init == nullptr || uninit == nullptr) {
    std::fprintf(stderr, "the module lacks Init or Uninit\n");
    return 1;
  }
  Korvane::Log::fnLogCallback.store(PrintRecord);
  static MallocAllocator allocator;
  QMT::Module::Interface* module = init(&allocator);
  if (module == nullptr) {
    std::fprintf(stderr, "Init created no module object\n");
    return 1;
  }
  int second = 0;
  const bool attached = module->Attach(nullptr, &second);
  module->Destroy(QMT::Module::kDestroyReleaseMemory);
  uninit();
  Korvane::Log::fnLogCallback.store(nullptr);
  dlclose(library);
  // Without host services the module must refuse to attach.
  return attached ? 1 : 0;
}
