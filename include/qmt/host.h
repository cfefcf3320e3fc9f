// Objects a host hands to the module. Each is a table of virtual operations in
// the order declared here, so a host built with any compiler of the same ABI
// can implement them. The module borrows them; it never owns or frees one.
//
// Thread safety: the module calls `Alloc`, `Free` and `Report` from whatever
// host thread is calling into it, possibly several at once.
#pragma once

#include <cstddef>
#include <cstdint>

namespace QMT::Module {

// Identifier of the reporter interface, asked of `HostServices::GetInterface`.
inline constexpr uint32_t kReporterInterfaceId = 17;
// Identifier of the one-byte planting-mode setting read in `Configure`.
inline constexpr uint32_t kPlantingModeSettingId = 0xc654c6cf;

class HostAllocator {
 public:
  // A block of at least `size` bytes, or null.
  virtual void* Alloc(size_t size) = 0;
  // Releases a block returned by `Alloc`. `reserved` points at a 64-bit word
  // holding 0; nothing is read back.
  virtual void Free(void* block, uint64_t* reserved) = 0;

 protected:
  ~HostAllocator() = default;
};

class Reporter {
 public:
  // Records a touch of a decoy; `eventWord` is the event record's first
  // 64-bit word. The module ignores the result.
  virtual bool Report(uint64_t eventWord) = 0;

 protected:
  ~Reporter() = default;
};

class HostServices {
 public:
  // For `kReporterInterfaceId`, the host's `Reporter` (kept for the module's
  // life). Null when the host has none.
  virtual void* GetInterface(uint32_t id) = 0;
  // A 64-bit context value; 0 means failure.
  virtual uint64_t GetContext() = 0;

 protected:
  ~HostServices() = default;
};

class SettingsSource {
 public:
  // Writes the setting `id` into `destination` (for the planting mode, one
  // byte). The module passes 0, 0 as the last two arguments and ignores the
  // result.
  virtual bool ReadSetting(uint32_t id, void* destination, uint64_t reserved1,
                           uint64_t reserved2) = 0;

 protected:
  ~SettingsSource() = default;
};

}  // namespace QMT::Module
