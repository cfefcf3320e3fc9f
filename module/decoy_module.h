// QMT::Module::decoy: the one module object of the library.
//
// Created by `Init` on the module heap, driven by the host through the
// sixteen operations of `QMT::Module::Interface`, destroyed through
// `Destroy`. It owns the decoy engine and hands it the real work; the host
// objects it keeps are borrowed.
//
// Invariants: `engine` is null only when its allocation failed in `Init`;
// `hostServices` is set by `Attach` (even when `GetContext` then fails);
// `reporter` is whatever the services answered in `Start`, possibly null.
//
// Thread safety: the object holds no lock of its own. `OnEvent` may run on
// several host threads at once; the engine's store serialises registry
// access. `Attach`, `Start`, `Configure`, `Cleanup` and `Destroy` are called
// by the host one at a time.
#pragma once

#include <cstdint>

#include "qmt/module.h"

namespace QMT::Module {

class DecoyEngine;

class decoy final : public Interface {
 public:
  // Allocates the module object and its engine on the module heap; null when
  // the module object itself cannot be allocated.
  static decoy* Create();

  bool OnEvent(const EventRecord* record) override;
  bool Start(void* unused) override;
  bool HostCallA(void* unused) override;
  bool HostCallB(void* unused) override;
  bool Cleanup() override;
  void Configure(SettingsSource* settings) override;
  bool HostCallC(void* unused) override;
  const uint32_t* GetEventKinds() override;
  uint64_t HostQueryA(void* unused) override;
  bool Attach(HostServices* services, void* second) override;
  uint64_t HostQueryE(void* unused) override;
  void Destroy(uint32_t flags) override;

 private:
  decoy() = default;
  ~decoy() = default;

  // Removes every decoy, closes the registry and releases the engine block.
  void ReleaseEngine();

  HostServices* hostServices = nullptr;
  uint64_t hostContext = 0;
  Reporter* reporter = nullptr;
  DecoyEngine* engine = nullptr;
  uint8_t mode = 0;
};

}  // namespace QMT::Module
