/*
 * Screens host events against decoy files and carries out the rules that plant and remove them,
 * leaving matching, registry and planting work to the engine. The host attaches its services
 * first, because Start asks them for the reporter before it opens the registry. OnEvent then takes
 * a path out of a raw record, asks the engine about it, and either reports the touch or writes a
 * verdict for a query. Configure reads and parses the rules text, then uses the stored mode to
 * choose between removing and replanting. A null engine is tolerated throughout, and Destroy tears
 * the engine down before the object.
 */
#include "module/decoy_module.h"

#include <cstring>
#include <new>

#include "engine/decoy_engine.h"
#include "engine/rules_document/rules_document.h"
#include "korvane/file.h"
#include "korvane/log.h"
#include "korvane/string.h"
#include "korvane/tree_container.h"
#include "module/module_heap.h"

namespace QMT::Module {
namespace {

// The kinds the module screens, in the order the host is told, ended by
// kEventKindListEnd. Constant data for the life of the library.
constexpr uint32_t kEventKinds[] = {kEventKind38, kEventKind39,    kEventKind40,     kEventKind41,
                                    kEventKind42, kEventKind45,    kEventKind52,     kEventKind46,
                                    kEventKind47, kEventKind48,    kEventKind49,     kEventKind50,
                                    kEventKind51, kEventKindQuery, kEventKindListEnd};

constexpr const char* kRulesFilePath = "C:\\.decoyRules";

// The rules text must stay below its buffer's size so that it is always
// NUL-terminated.
constexpr uint32_t kTextBufferBytes = RulesDocument::kTextBufferBytes;
constexpr uint32_t kNodeStorageBytes = RulesDocument::kNodeStorageBytes;
constexpr uint32_t kIndexEntries = RulesDocument::kIndexEntries;

// Configure compares the mode with these two values only; another value, such as 2, leaves the
// planted decoys as they are.
constexpr uint8_t kModeRemove = 0;
constexpr uint8_t kModeRemoveAndPlant = 1;

// Copying the bytes puts no alignment demand on the field's place in the record.
uint16_t ReadU16(const EventRecord* record, size_t offset) {
  uint16_t value;
  std::memcpy(&value, reinterpret_cast<const uint8_t*>(record) + offset, sizeof value);
  return value;
}

// A block of the module heap released when the holder goes out of scope.
class HeapBlock {
 public:
  explicit HeapBlock(size_t size) : block(Heap::Allocate(size)) {}
  ~HeapBlock() { Heap::Release(block); }
  // Two holders of one block would release it twice, so copying is ruled out.
  HeapBlock(const HeapBlock&) = delete;
  HeapBlock& operator=(const HeapBlock&) = delete;

  template <typename T>
  T* As() const {
    return static_cast<T*>(block);
  }
  explicit operator bool() const { return block != nullptr; }

 private:
  void* block;
};

}  // namespace

decoy* decoy::Create() {
  void* memory = Heap::Allocate(sizeof(decoy));
  if (memory == nullptr) return nullptr;
  decoy* module = new (memory) decoy();
  void* engineMemory = Heap::Allocate(sizeof(DecoyEngine));
  // A failed engine allocation does not fail Create: the module is still returned, Start then
  // answers false and OnEvent matches nothing.
  if (engineMemory != nullptr) module->engine = new (engineMemory) DecoyEngine();
  KLOG_INFO("module created", module->engine != nullptr);
  return module;
}

// Works in two stages: the kind decides where the path lies, then whether it is matched as a
// touched path or as a queried name. Kinds outside the switch leave before the engine is
// consulted.
bool decoy::OnEvent(const EventRecord* record) {
  if (record == nullptr) {
    KLOG_ERROR("event record is null");
    return false;
  }
  const uint32_t kind = EventKindOf(record);
  const char* path = nullptr;
  const auto* bytes = reinterpret_cast<const char*>(record);
  switch (kind) {
    case kEventKind38:
    case kEventKind39:
    case kEventKind40:
    case kEventKind41:
    case kEventKind42:
    case kEventKind45:
    case kEventKind52:
      KLOG_INFO("event with path offset at 44", kind);
      // The stored offset counts from the start of the record, so a field holding 96 puts the path
      // at byte 96.
      path = bytes + ReadU16(record, EventLayout::kPathOffset);
      break;
    case kEventKind46:
    case kEventKind47:
    case kEventKind48:
    case kEventKind49:
    case kEventKind50:
    case kEventKind51:
      KLOG_INFO("event with path offset at 85", kind);
      path = bytes + ReadU16(record, EventLayout::kPathOffsetAlt);
      break;
    case kEventKindQuery:
      KLOG_INFO("decoy query event", kind);
      // A query carries its path at a fixed place, so no offset field is read.
      path = bytes + EventLayout::kQueryPath;
      break;
    default:
      return false;
  }
  if (engine == nullptr) return false;

  if (kind != kEventKindQuery) {
    if (!engine->MatchDecoyPath(Korvane::Utils::String(path, false))) {
      KLOG_INFO("event missed every decoy", path);
      return false;
    }
    KLOG_INFO("event touched a decoy", path);
    // The touch still counts without a reporter: only the report is skipped, and the result stays
    // true.
    if (reporter != nullptr) {
      uint64_t eventWord;
      std::memcpy(&eventWord, record, sizeof eventWord);
      reporter->Report(eventWord);
    }
    return true;
  }

  // Queries never reach the reporter. Their answer goes into the verdict cell, and a match that
  // cannot be written there returns false like a miss.
  if (!engine->MatchDecoyName(Korvane::Utils::String(path, false))) {
    KLOG_INFO("query missed every decoy", path);
    return false;
  }
  KLOG_INFO("query named a decoy", path);
  uint32_t writable;
  std::memcpy(&writable, bytes + EventLayout::kVerdictWritable, sizeof writable);
  if (writable == 0) {
    KLOG_INFO("query verdict cell is not writable", path);
    return false;
  }
  uint64_t cellAddress;
  std::memcpy(&cellAddress, bytes + EventLayout::kVerdictCellAddress, sizeof cellAddress);
  if (cellAddress == 0) {
    KLOG_WARNING("query names no verdict cell", path);
    return false;
  }
  // The cell receives exactly four bytes holding 1. It is written only on a match, so a miss
  // leaves the host's value in place.
  const uint32_t verdict = 1;
  std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(cellAddress)), &verdict,
              sizeof verdict);
  return true;
}

bool decoy::Start(void* /*unused*/) {
  if (hostServices == nullptr) {
    KLOG_ERROR("start before a successful attach");
    return false;
  }
  // Fetched before the registry is opened, so the reporter stays set even when Start goes on to
  // fail.
  reporter = static_cast<Reporter*>(hostServices->GetInterface(kReporterInterfaceId));
  KLOG_INFO("reporter obtained", reporter);
  KLOG_INFO("opening the decoy registry");
  if (engine == nullptr || !engine->OpenRegistry()) {
    KLOG_ERROR("decoy registry cannot be opened");
    return false;
  }
  return true;
}

bool decoy::HostCallA(void* /*unused*/) {
  return true;
}

bool decoy::HostCallB(void* /*unused*/) {
  return true;
}

bool decoy::Cleanup() {
  // Without an engine there is nothing to remove, and the call still counts as a success.
  if (engine != nullptr) engine->RemoveAllDecoys();
  return true;
}

void decoy::Configure(SettingsSource* settings) {
  HeapBlock nodeStorage(kNodeStorageBytes);
  HeapBlock indexStorage(kIndexEntries * sizeof(uint32_t));
  HeapBlock text(kTextBufferBytes);
  if (!nodeStorage || !indexStorage || !text) {
    KLOG_ERROR("configuration buffers cannot be allocated");
    KLOG_WARNING("configuration failed");
    return;
  }
  std::memset(nodeStorage.As<void>(), 0, kNodeStorageBytes);
  // Zeroing gives any text shorter than the buffer its terminating NUL. If the file cannot be
  // opened, the text is empty and textLength stays 0, and Parse decides the outcome.
  std::memset(text.As<void>(), 0, kTextBufferBytes);

  uint64_t textLength = 0;
  {
    Korvane::OS::File rulesFile;
    if (rulesFile.OpenRead(kRulesFilePath, false)) {
      rulesFile.Read(text.As<char>(), kTextBufferBytes, &textLength);
    }
  }
  // A file that fills the whole buffer has no terminating NUL: logging the
  // text or parsing it would run past the buffer, so such a file is refused
  // like a bad one.
  const bool tooLarge = textLength >= kTextBufferBytes;
  if (!tooLarge) KLOG_INFO("rules text read", text.As<const char>());

  bool parsed = false;
  // Declared after the three blocks, so the tree is destroyed before the storage handed to Parse
  // is released.
  Korvane::Utils::TreeContainer tree;
  if (tooLarge) {
    KLOG_ERROR("rules file is too large", textLength);
  } else if (!RulesDocument::Parse(tree, nodeStorage.As<void>(), indexStorage.As<uint32_t>(),
                                   text.As<char>())) {
    KLOG_ERROR("rules text cannot be parsed");
  } else {
    parsed = true;
  }
  if (!parsed) {
    // Leaving here, before the mode is read or the engine touched, keeps the present decoys when
    // the rules are bad.
    KLOG_WARNING("configuration failed");
    return;
  }

  KLOG_INFO("rules parsed");
  // mode is a member that starts at 0. With null settings it keeps its last value, so a first call
  // without settings removes the decoys.
  if (settings != nullptr) settings->ReadSetting(kPlantingModeSettingId, &mode, 0, 0);
  KLOG_INFO("planting mode", mode);
  if (engine == nullptr) return;
  if (mode == kModeRemove) {
    engine->RemoveAllDecoys();
  } else if (mode == kModeRemoveAndPlant) {
    // The old decoys go first, so those planted under earlier rules do not linger beside the new
    // ones.
    engine->RemoveAllDecoys();
    engine->ApplyRules(tree);
  }
}

bool decoy::HostCallC(void* /*unused*/) {
  KLOG_ERROR("host call C is not supported");
  return false;
}

const uint32_t* decoy::GetEventKinds() {
  return kEventKinds;
}

uint64_t decoy::HostQueryA(void* /*unused*/) {
  return 0;
}

bool decoy::Attach(HostServices* services, void* second) {
  KLOG_INFO("attach");
  // Both arguments are checked before anything is stored, so a refused call leaves an earlier
  // attachment untouched.
  if (services == nullptr) {
    KLOG_ERROR("host services are null");
    return false;
  }
  if (second == nullptr) {
    KLOG_ERROR("second host object is null");
    return false;
  }
  hostServices = services;
  hostContext = services->GetContext();
  if (hostContext == 0) {
    KLOG_ERROR("host context is 0");
    return false;
  }
  KLOG_INFO("attached", hostContext);
  return true;
}

uint64_t decoy::HostQueryE(void* /*unused*/) {
  return 0;
}

void decoy::ReleaseEngine() {
  if (engine == nullptr) return;
  // Decoys are removed while the engine is still alive. Its block came from the module heap
  // through placement new, hence the explicit destructor call and Release instead of delete.
  engine->RemoveAllDecoys();
  engine->~DecoyEngine();
  Heap::Release(engine);
  engine = nullptr;
}

// Destroys the engine, then the object itself (which leaves only the base
// class), and releases the object's memory when asked.
void decoy::Destroy(uint32_t flags) {
  ReleaseEngine();
  // The address is saved because the object is gone by the time its memory is released. Only bit 0
  // is tested; when it is clear, the memory stays allocated.
  void* memory = this;
  this->~decoy();
  if ((flags & kDestroyReleaseMemory) != 0) Heap::Release(memory);
}

}  // namespace QMT::Module
