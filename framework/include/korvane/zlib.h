// zlib streams (RFC 1950) in caller buffers.
//
// Every call works on memory the caller owns and allocates nothing beyond
// zlib's own working state, which zlib frees before returning. Lengths are
// 32-bit. Failures answer false (logged) and leave `*destLen` as it was.
//
// Thread safety: stateless; callable from any thread.
#pragma once

#include <cstdint>

namespace Korvane {

class ZLib {
 public:
  // The largest compressed size of `sourceLen` bytes, saturated at
  // 0xFFFFFFFF for sources too large to compress in one call.
  static uint32_t ZcompressBound(uint32_t sourceLen);

  // Compresses `srcLen` bytes into `dest`, which has room for `*destLen`
  // bytes; on success `*destLen` is the compressed length. `level` is -1
  // (zlib's default) or 0 to 9. False when the room is too small or an
  // argument is bad.
  static bool Zcompress(void* dest, uint32_t* destLen, const void* src, uint32_t srcLen, int level);

  // Inflates the zlib stream of `srcLen` bytes into `dest` (room `*destLen`);
  // on success `*destLen` is the produced length. False on corrupt or
  // truncated data and when the room is too small.
  static bool ZlibUncompress(void* dest, uint32_t* destLen, const void* src, uint32_t srcLen);
};

}  // namespace Korvane
