/*
 * Computes hashes over texts and raw buffers. The text forms measure their input and pass it to
 * the buffer form, which runs Init, Update and Final in that order, so a hash object can be
 * reused.
 */
#include "korvane/hashes.h"

#include <cstring>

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
  // Null data is accepted as an empty input.
  if (data == nullptr && size != 0) return false;
  hash.Init();
  hash.Update(data, size);
  hash.Final();
  return true;
}

void MD5::GetValue(uint8_t out[kDigestSize]) const {
  std::memcpy(out, digest, kDigestSize);
}

void CRC32::Init() {
  value = static_cast<uint32_t>(crc32_z(0, Z_NULL, 0));
}

void CRC32::Update(const void* data, size_t size) {
  // zlib answers a null buffer with the initial CRC, so an empty update could otherwise discard
  // the value so far.
  if (size == 0) return;
  value = static_cast<uint32_t>(crc32_z(value, static_cast<const Bytef*>(data), size));
}

}  // namespace Korvane::Hashes
