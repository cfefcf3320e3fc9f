// The module interface a host drives, and the library's two entry points.
//
// `Init` creates the one module object; the host calls its sixteen virtual
// operations and finally destroys it through the sixteenth, `Destroy`, then
// calls `Uninit`. The table of virtual operations has exactly these sixteen
// slots in this order on every compiler we build with: `Destroy` is an
// ordinary virtual operation taking the flag that a deleting destructor takes
// on the Microsoft ABI, so it occupies one slot everywhere.
//
// Thread safety: `Init` and `Uninit` must not overlap any other call. The
// other operations may be called from host threads concurrently once `Start`
// has returned; `Configure`, `Cleanup` and `Destroy` are serialised by the
// host against each other.
#pragma once

#include <cstdint>

#include "qmt/event_record.h"
#include "qmt/host.h"

namespace QMT::Module {

class Interface {
 public:
  // 1: screens an event; true only when it touched a decoy.
  virtual bool OnEvent(const EventRecord* record) = 0;
  // 2: obtains the reporter and opens the decoy registry.
  virtual bool Start(void* unused) = 0;
  // 3, 4: host calls the module only acknowledges.
  virtual bool HostCallA(void* unused) = 0;
  virtual bool HostCallB(void* unused) = 0;
  // 5: removes every decoy and clears the registry; the module keeps running.
  virtual bool Cleanup() = 0;
  // 6: reads the rules file and the planting mode and acts on them.
  virtual void Configure(SettingsSource* settings) = 0;
  // 7: not supported; always false.
  virtual bool HostCallC(void* unused) = 0;
  // 8: the constant list of event kinds, ended by kEventKindListEnd.
  virtual const uint32_t* GetEventKinds() = 0;
  // 9
  virtual uint64_t HostQueryA(void* unused) = 0;
  // 10: keeps the host services; `second` must not be null.
  virtual bool Attach(HostServices* services, void* second) = 0;
  // 11-13
  virtual bool HostQueryB(void* /*unused*/) { return true; }
  virtual bool HostQueryC(void* /*unused*/) { return false; }
  virtual bool HostQueryD(void* /*unused*/) { return false; }
  // 14
  virtual uint64_t HostQueryE(void* unused) = 0;
  // 15
  virtual bool HostQueryF(void* /*unused*/) { return false; }
  // 16: destroys the object; when bit 0 of `flags` is set its memory goes
  // back to the module heap as well. Pure here, so that the class has no key
  // function and every host that includes this header gets its type
  // information without linking anything of the module.
  virtual void Destroy(uint32_t flags) = 0;

 protected:
  Interface() = default;
  ~Interface() = default;
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;
};

inline constexpr uint32_t kDestroyReleaseMemory = 1;

}  // namespace QMT::Module

extern "C" {
using QmtInitFunction = QMT::Module::Interface* (*)(QMT::Module::HostAllocator* allocator);
using QmtUninitFunction = void (*)();
}
