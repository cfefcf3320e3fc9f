#include "korvane/hashes.h"

#include <cstring>

#include <nettle/md5.h>
#include <zlib.h>

#include "korvane/string.h"

namespace Korvane::Hashes {

bool GenericHash::ComputeFromString(GenericHash& hash, const char* text) {
  if (text == nullptr) return false;
  return ComputeFromBuffer(hash, text, std::strlen(text));
}

bool GenericHash::ComputeFromString(GenericHash& hash, const Utils::String& text) {
  if (text.IsNull()) return false;
  return ComputeFromBuffer(hash, text.GetText(), text.Len());
}

bool GenericHash::ComputeFromBuffer(GenericHash& hash, const void* data, size_t size) {
  if (data == nullptr && size != 0) return false;
  hash.Init();
  hash.Update(data, size);
  hash.Final();
  return true;
}

namespace {

md5_ctx* Md5State(unsigned char* storage) {
  return reinterpret_cast<md5_ctx*>(storage);
}

}  // namespace

void MD5::Init() {
  static_assert(sizeof(md5_ctx) <= kStateSize && alignof(md5_ctx) <= 8, "MD5 state too large");
  static_assert(kDigestSize == MD5_DIGEST_SIZE);
  md5_init(Md5State(context_));
  std::memset(digest_, 0, sizeof digest_);
}

void MD5::Update(const void* data, size_t size) {
  if (size != 0) md5_update(Md5State(context_), size, static_cast<const uint8_t*>(data));
}

void MD5::Final() {
  md5_digest(Md5State(context_), kDigestSize, digest_);
}

void MD5::GetValue(uint8_t out[kDigestSize]) const {
  std::memcpy(out, digest_, kDigestSize);
}

void CRC32::Init() {
  value_ = static_cast<uint32_t>(crc32_z(0, Z_NULL, 0));
}

void CRC32::Update(const void* data, size_t size) {
  if (size == 0) return;
  value_ = static_cast<uint32_t>(crc32_z(value_, static_cast<const Bytef*>(data), size));
}

}  // namespace Korvane::Hashes
