// The DLL's export table, read from the loaded image: the module exports
// exactly Init and Uninit, by name.
#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/host/test_host.h"

namespace {

std::set<std::string> ExportedNames(HMODULE module) {
  const auto* base = reinterpret_cast<const BYTE*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  std::set<std::string> names;
  if (directory.VirtualAddress == 0) return names;
  const auto* exports =
      reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + directory.VirtualAddress);
  const auto* nameOffsets = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
    names.insert(reinterpret_cast<const char*>(base + nameOffsets[i]));
  }
  EXPECT_EQ(exports->NumberOfFunctions, names.size()) << "exports without a name";
  return names;
}

TEST(WindowsExports, TheModuleExportsOnlyInitAndUninit) {
  TestHost::LoadedModule library;
  const HMODULE module = GetModuleHandleA(TestHost::ModulePath());
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(ExportedNames(module), (std::set<std::string>{"Init", "Uninit"}));
}

TEST(WindowsExports, TheModuleImportsTheFrameworkLibrary) {
  TestHost::LoadedModule library;
  // The log callback and the platform settings live in qmt.dll, which the
  // module loads with it and shares with this host.
  EXPECT_NE(GetModuleHandleA("qmt.dll"), nullptr);
}

}  // namespace
