// What the store's fuzz targets share: a stream over the input bytes, a
// reversible extension, and one load of a file with options picked by a
// byte of the input.
//
// The options byte: bit 0 or 1 gives the store an extension, bit 1 makes it
// required (encoded sections), bit 2 sets SkipOlderData, bit 3 picks
// HashMapSearch instead of BinarySearch.
//
// Thread safety: none needed; libFuzzer runs one input at a time.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "korvane/buffer.h"
#include "korvane/stream.h"
#include "store/persistence/store_extension.h"
#include "store/record_store.h"
#include "tests/store/record_store_test_peer.h"

namespace StoreFuzzing {

using Korvane::Collections::Buffer;
using Korvane::Collections::DB::RecordStore;
using Peer = Korvane::Collections::DB::RecordStoreTestPeer;
namespace Flags = Korvane::Collections::DB::StoreFlags;

class InputStream : public Korvane::OS::Stream {
 public:
  InputStream(const uint8_t* input, size_t inputSize) : data(input), size(inputSize) {}
  bool Read(void* destination, uint64_t count, uint64_t* outCount) override {
    const uint64_t available = position < size ? size - position : 0;
    const uint64_t taken = count < available ? count : available;
    if (taken > 0) std::memcpy(destination, data + position, taken);
    position += taken;
    if (outCount != nullptr) *outCount = taken;
    return taken == count;
  }
  bool Write(const void*, uint64_t, uint64_t*) override { return false; }
  uint64_t GetPosition() override { return position; }
  bool SetPosition(uint64_t offset) override {
    if (offset > size) return false;
    position = offset;
    return true;
  }

 private:
  const uint8_t* data;
  size_t size;
  uint64_t position = 0;
};

// Encoding that inverts every byte: cheap, reversible, and length-keeping.
class InvertingExtension : public Korvane::Collections::DB::StoreExtension {
 public:
  bool GetExtraData(uint8_t*, uint32_t, uint32_t& length) override {
    length = 0;
    return true;
  }
  bool SetExtraData(const uint8_t*, uint32_t, uint32_t) override { return true; }
  bool Encode(const uint8_t* data, uint32_t length, Buffer& output) override {
    return Transform(data, length, output);
  }
  bool Decode(const uint8_t* data, uint32_t length, Buffer& output) override {
    return Transform(data, length, output);
  }
  static void Invert(uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(~data[i]);
  }

 private:
  static bool Transform(const uint8_t* data, uint32_t length, Buffer& output) {
    std::vector<uint8_t> inverted(data, data + length);
    Invert(inverted.data(), inverted.size());
    return output.PushBuffer(inverted.data(), length) != Buffer::kNoOffset;
  }
};

// Loads `file` into a store opened with `options`. Loading must answer
// false or true without crashing, hanging, leaking or reading outside its
// buffers, and leave a store that can be used and released.
inline void LoadAndUse(uint8_t options, const uint8_t* file, size_t size) {
  InvertingExtension extension;
  uint32_t flags = ((options & 8) != 0 ? Flags::SearchHashMap : Flags::SearchBinary) |
                   Flags::SkipBadValues | Flags::UseMutex;
  if ((options & 2) != 0) flags |= Flags::RequireExtension;
  if ((options & 4) != 0) flags |= Flags::SkipOlderData;
  const bool withExtension = (options & 3) != 0;
  RecordStore store;
  if (!store.Open(nullptr, 10, 1000, 100, flags, 3, 0, withExtension ? &extension : nullptr, 1,
                  0xFFFFFFFFu, nullptr)) {
    return;
  }
  InputStream stream(file, size);
  Peer::ReadStore(store, stream, size);
  // Whatever was loaded must be readable and the store still writable.
  Korvane::Collections::DB::StringList value;
  store.Enumerate([&value](unsigned int, Korvane::Types::UInt128, const auto& list,
                           void*) { return value.Assign(list); },
                  nullptr, false);
  store.Set(Korvane::Types::UInt128(1, 2), value, true);
  store.Release();
}

}  // namespace StoreFuzzing
