// MD5 through the platform's cryptography (CNG). The object keeps a CNG hash
// handle in its state area from the first data to Final (the area starts
// zeroed, so a fresh object holds none); the algorithm provider is opened
// once for the process and kept. A failure of CNG is logged and leaves the
// digest zero.
#include <windows.h>
// bcrypt.h builds on the types windows.h declares.
#include <bcrypt.h>

#include <cstring>

#include "korvane/hashes.h"
#include "korvane/log.h"

namespace Korvane::Hashes {
namespace {

// What the opaque state area holds on this platform.
struct CngState {
  BCRYPT_HASH_HANDLE hash;
};

CngState* StateOf(unsigned char* storage) {
  return reinterpret_cast<CngState*>(storage);
}

BCRYPT_ALG_HANDLE Md5Provider() {
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    const NTSTATUS status = BCryptOpenAlgorithmProvider(&opened, BCRYPT_MD5_ALGORITHM, nullptr, 0);
    if (!BCRYPT_SUCCESS(status)) {
      KLOG_ERROR("MD5 provider cannot be opened", static_cast<uint32_t>(status));
      return BCRYPT_ALG_HANDLE{};
    }
    return opened;
  }();
  return provider;
}

void DropHash(CngState& state) {
  if (state.hash != nullptr) BCryptDestroyHash(state.hash);
  state.hash = nullptr;
}

// The handle for this run, created on first use; null (logged) on failure.
BCRYPT_HASH_HANDLE HashOf(CngState& state) {
  if (state.hash != nullptr) return state.hash;
  const BCRYPT_ALG_HANDLE provider = Md5Provider();
  if (provider == nullptr) return nullptr;
  const NTSTATUS status = BCryptCreateHash(provider, &state.hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) {
    KLOG_ERROR("MD5 hash cannot be created", static_cast<uint32_t>(status));
    state.hash = nullptr;
  }
  return state.hash;
}

}  // namespace

MD5::~MD5() {
  DropHash(*StateOf(context));
}

void MD5::Init() {
  static_assert(sizeof(CngState) <= kStateSize && alignof(CngState) <= 8, "MD5 state too large");
  DropHash(*StateOf(context));
  std::memset(digest, 0, sizeof digest);
}

void MD5::Update(const void* data, size_t size) {
  if (size == 0) return;
  const BCRYPT_HASH_HANDLE hash = HashOf(*StateOf(context));
  if (hash == nullptr) return;
  // BCryptHashData takes at most a ULONG at a time.
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const ULONG chunk = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
    const NTSTATUS status = BCryptHashData(hash, const_cast<PUCHAR>(bytes), chunk, 0);
    if (!BCRYPT_SUCCESS(status)) {
      KLOG_ERROR("MD5 data cannot be hashed", static_cast<uint32_t>(status));
      return;
    }
    bytes += chunk;
    size -= chunk;
  }
}

void MD5::Final() {
  CngState& state = *StateOf(context);
  const BCRYPT_HASH_HANDLE hash = HashOf(state);
  if (hash == nullptr) return;
  const NTSTATUS status = BCryptFinishHash(hash, digest, kDigestSize, 0);
  if (!BCRYPT_SUCCESS(status))
    KLOG_ERROR("MD5 digest cannot be finished", static_cast<uint32_t>(status));
  DropHash(state);
}

}  // namespace Korvane::Hashes
