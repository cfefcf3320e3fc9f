#include "korvane/zlib.h"

#include <algorithm>

#include <zlib.h>

#include "korvane/log.h"

namespace Korvane {

uint32_t ZLib::ZcompressBound(uint32_t sourceLen) {
  return static_cast<uint32_t>(std::min<uLong>(compressBound(sourceLen), 0xFFFFFFFFu));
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
