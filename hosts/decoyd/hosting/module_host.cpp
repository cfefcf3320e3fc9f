#include "hosts/decoyd/hosting/module_host.h"

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "hosts/decoyd/base/diagnostics.h"
#include "korvane/log_catalog.h"

namespace Decoyd {
namespace {

std::atomic<uint32_t> printLevel{3};

// The module's levels: 1 information, 3 warning, 5 error. Its warnings go
// at notice, so that the journal's warnings stay decoyd's alerts.
Priority PriorityOf(uint32_t level) {
  if (level >= 5) return Priority::kError;
  return level >= 3 ? Priority::kNotice : Priority::kInfo;
}

// The module's word that a folder holding decoys cannot be opened, with the
// folder lower-cased as every decoy path is. When the folder is missing
// (ENOENT), decoyd has already named it once, in its real case, from the
// rules (MissingFolders), so the module's word is only information then.
bool IsMissingFolderNamedByHost(const Korvane::Log::Record& record) {
  const Korvane::Log::CatalogEntry* entry =
      Korvane::Log::FindCatalogEntry(record.fileId, record.funcId, record.msgId);
  return entry != nullptr &&
         std::strcmp(entry->description,
                     "decoys cannot be written: their folder cannot be opened") == 0 &&
         record.argCount >= 2 && record.args[1].type == Korvane::Log::ArgType::kInt &&
         record.args[1].i == ENOENT;
}

void PrintRecord(const Korvane::Log::Record* record) {
  // The module's information on every event stops here, before the catalog
  // is searched: a record's level is only ever lowered below.
  const uint32_t least = printLevel.load(std::memory_order_relaxed);
  if (record->level < least) return;
  const uint32_t level =
      IsMissingFolderNamedByHost(*record) ? uint32_t{Korvane::Log::kInfo} : record->level;
  if (level < least) return;
  Diagnose(PriorityOf(level), "module: " + Korvane::Log::RenderRecord(*record));
}

// A module left in place by Abandon: alive, with its decoys, until the
// process ends (volatile, so the store stays although nothing reads it).
QMT::Module::Interface* volatile keptModule = nullptr;

// The context value Attach asks for; any non-zero value serves.
constexpr uint64_t kHostContext = 0x646563;

}  // namespace

void ModuleHost::InstallLogging(uint32_t level) {
  printLevel.store(level);
  Korvane::Log::fnLogCallback.store(&PrintRecord);
}

bool ModuleHost::LogsEachEvent() {
  return printLevel.load() <= 1;
}

ModuleHost::~ModuleHost() {
  Shutdown();
}

void* ModuleHost::Services::GetInterface(uint32_t id) {
  return id == QMT::Module::kReporterInterfaceId ? reporter : nullptr;
}

uint64_t ModuleHost::Services::GetContext() {
  return kHostContext;
}

bool ModuleHost::Reporter::Report(uint64_t eventWord) {
  if (eventWord == expected) matched = true;
  return true;
}

bool ModuleHost::Settings::ReadSetting(uint32_t id, void* destination, uint64_t /*reserved1*/,
                                       uint64_t /*reserved2*/) {
  if (id != QMT::Module::kPlantingModeSettingId || destination == nullptr) return false;
  *static_cast<uint8_t*>(destination) = mode;
  return true;
}

bool ModuleHost::Load(const std::string& path, std::string& error) {
  library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    error = "cannot load the module library " + path + ": " + (reason ? reason : "unknown error");
    return false;
  }
  init = reinterpret_cast<QmtInitFunction>(dlsym(library, "Init"));
  uninit = reinterpret_cast<QmtUninitFunction>(dlsym(library, "Uninit"));
  if (init == nullptr || uninit == nullptr) {
    error = path + " is not the decoy module: it does not export Init and Uninit";
    dlclose(library);
    library = nullptr;
    return false;
  }
  return true;
}

bool ModuleHost::Start(std::string& error) {
  // No host allocator: the module's memory comes from the C runtime heap.
  module = init(nullptr);
  if (module == nullptr) {
    error = "the module could not be created";
    return false;
  }
  if (!module->Attach(&services, &attachToken)) {
    error = "the module refused the host services";
    return false;
  }
  if (!module->Start(nullptr)) {
    error = "the module could not open its decoy registry (see the messages above)";
    return false;
  }
  return true;
}

void ModuleHost::Configure(uint8_t plantingMode) {
  settings.mode = plantingMode;
  module->Configure(&settings);
}

void ModuleHost::Cleanup() {
  module->Cleanup();
}

bool ModuleHost::Screen(const QMT::Module::EventRecord* record) {
  uint64_t word;
  std::memcpy(&word, record, sizeof word);
  reporter.Expect(word);
  module->OnEvent(record);
  return reporter.Matched();
}

void ModuleHost::Shutdown() {
  if (module != nullptr) {
    module->Destroy(QMT::Module::kDestroyReleaseMemory);
    module = nullptr;
  }
  if (uninit != nullptr) {
    uninit();
    uninit = nullptr;
  }
}

void ModuleHost::Abandon() {
  keptModule = module;
  module = nullptr;
  uninit = nullptr;
}

}  // namespace Decoyd
