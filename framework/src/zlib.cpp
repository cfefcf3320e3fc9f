#include "korvane/zlib.h"

#include <algorithm>

#include <zlib.h>

#include "korvane/log.h"

namespace Korvane {

uint32_t ZLib::ZcompressBound(uint32_t sourceLen) {
  // zlib's uLong is 32 bits on Windows, where compressBound wraps around for
  // the largest lengths; past the point where it could, the bound is
  // computed here by zlib's own formula in 64 bits, then saturated.
  if (sourceLen < 0xFFFF0000u) {
    const uLong bound = compressBound(sourceLen);
    if (bound >= sourceLen) return static_cast<uint32_t>(bound);
  }
  const uint64_t length = sourceLen;
  const uint64_t bound = length + (length >> 12) + (length >> 14) + (length >> 25) + 13;
  return static_cast<uint32_t>(std::min<uint64_t>(bound, 0xFFFFFFFFu));
}

bool ZLib::Zcompress(void* dest, uint32_t* destLen, const void* src, uint32_t srcLen, int level) {
  if (dest == nullptr || destLen == nullptr || (src == nullptr && srcLen != 0) || level < -1 ||
      level > 9) {
    KLOG_WARNING("compression arguments refused", srcLen, level);
    return false;
  }
  uLongf produced = *destLen;
  const int result = compress2(static_cast<Bytef*>(dest), &produced, static_cast<const Bytef*>(src),
                               srcLen, level);
  if (result != Z_OK) {
    KLOG_WARNING("compression failed", result, srcLen, *destLen);
    return false;
  }
  *destLen = static_cast<uint32_t>(produced);
  return true;
}

bool ZLib::ZlibUncompress(void* dest, uint32_t* destLen, const void* src, uint32_t srcLen) {
  if (dest == nullptr || destLen == nullptr || src == nullptr) {
    KLOG_WARNING("decompression arguments refused", srcLen);
    return false;
  }
  uLongf produced = *destLen;
  const int result =
      uncompress(static_cast<Bytef*>(dest), &produced, static_cast<const Bytef*>(src), srcLen);
  if (result != Z_OK) {
    KLOG_WARNING("decompression failed", result, srcLen, *destLen);
    return false;
  }
  *destLen = static_cast<uint32_t>(produced);
  return true;
}

}  // namespace Korvane
