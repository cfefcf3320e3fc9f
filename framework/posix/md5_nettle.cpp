// MD5 on Nettle, for the platforms that have it packaged.
#include <cstring>

#include <nettle/md5.h>

#include "korvane/hashes.h"

namespace Korvane::Hashes {

namespace {

// Views raw bytes as Nettle's state; Init checks the size at compile time.
md5_ctx* Md5State(unsigned char* storage) {
  return reinterpret_cast<md5_ctx*>(storage);
}

}  // namespace

MD5::~MD5() = default;

void MD5::Init() {
  static_assert(sizeof(md5_ctx) <= kStateSize && alignof(md5_ctx) <= 8, "MD5 state too large");
  static_assert(kDigestSize == MD5_DIGEST_SIZE);
  md5_init(Md5State(context));
  std::memset(digest, 0, sizeof digest);
}

void MD5::Update(const void* data, size_t size) {
  // An empty update, even with null data, leaves the state untouched.
  if (size != 0) md5_update(Md5State(context), size, static_cast<const uint8_t*>(data));
}

void MD5::Final() {
  // Nettle also resets the state here, so a second call would replace the digest with an empty
  // message's.
  md5_digest(Md5State(context), kDigestSize, digest);
}

}  // namespace Korvane::Hashes
