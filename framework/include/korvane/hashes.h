// Hash functions behind one interface: MD5 (RFC 1321) and CRC-32.
//
// A hash object is used as Init, any number of Update calls, Final, then
// GetValue. `ComputeFromString` and `ComputeFromBuffer` run that whole
// sequence on one piece of data. The value read before Final is unspecified.
// CRC32 is the zlib/PNG CRC-32 (reflected polynomial 0xEDB88320, initial and
// final XOR 0xFFFFFFFF); its value is also current after each Update.
//
// Thread safety: one thread at a time per object; distinct objects are
// independent. No function throws or allocates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Korvane::Utils {
class String;
}

namespace Korvane::Hashes {

class GenericHash {
 public:
  virtual ~GenericHash() = default;

  virtual void Init() = 0;
  // `data` holds `size` bytes (may be null when `size` is 0).
  virtual void Update(const void* data, size_t size) = 0;
  virtual void Final() = 0;

  // Hashes the text without its terminating NUL; false for a null text.
  static bool ComputeFromString(GenericHash& hash, const char* text);
  static bool ComputeFromString(GenericHash& hash, const Utils::String& text);
  // Hashes `size` bytes; false for null data with a non-zero size.
  static bool ComputeFromBuffer(GenericHash& hash, const void* data, size_t size);
};

class MD5 final : public GenericHash {
 public:
  static constexpr size_t kDigestSize = 16;

  MD5() { Init(); }
  // Releases the platform's hash state, where it keeps one.
  ~MD5() override;
  // The state may be a handle of the platform's, so it is never shared.
  MD5(const MD5&) = delete;
  MD5& operator=(const MD5&) = delete;
  void Init() override;
  void Update(const void* data, size_t size) override;
  void Final() override;

  // The 16 digest bytes, in digest order.
  const uint8_t* GetValue() const { return digest; }
  void GetValue(uint8_t out[kDigestSize]) const;

 private:
  // The platform's MD5 state, kept opaque so that no platform header leaks.
  static constexpr size_t kStateSize = 128;
  alignas(8) unsigned char context[kStateSize] = {};
  uint8_t digest[kDigestSize] = {};
};

class CRC32 final : public GenericHash {
 public:
  CRC32() { Init(); }
  void Init() override;
  void Update(const void* data, size_t size) override;
  void Final() override {}

  uint32_t GetValue() const { return value; }

 private:
  uint32_t value = 0;
};

}  // namespace Korvane::Hashes
