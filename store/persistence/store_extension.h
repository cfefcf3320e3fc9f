// StoreExtension: the optional caller object that adds its own data to a
// store file and transforms the file's sections.
//
// A store opened with an extension calls it while saving and loading, always
// under the store's own lock (or inside Open), never concurrently:
//   - GetExtraData fills `buffer` (room `capacity`, always 8192) with the
//     bytes kept right after the file header and sets `length`; false saves
//     the store without extra data, a length above `capacity` fails the save.
//   - SetExtraData receives those bytes back with the file's data version.
//   - Encode appends the encoded form of one section payload to `output`
//     (emptied by the caller); Decode appends the decoded form to `output`
//     (emptied, with room reserved for the expected length). Encoding is used
//     only when the store's flags include RequireExtension.
// Every pointer is valid during the call only. False from any operation is
// a failure of the save or load that called it. The store keeps a borrowed
// pointer: the extension must outlive the store's use of it.
//
// The order of the virtual operations is part of the interface: the four
// operations come first in the table, in this order, the destructor last.
#pragma once

#include <cstdint>

namespace Korvane::Collections {
class Buffer;
}  // namespace Korvane::Collections

namespace Korvane::Collections::DB {

class StoreExtension {
 public:
  virtual bool GetExtraData(uint8_t* buffer, uint32_t capacity, uint32_t& length) = 0;
  virtual bool SetExtraData(const uint8_t* data, uint32_t length, uint32_t dataVersion) = 0;
  virtual bool Encode(const uint8_t* data, uint32_t length, Buffer& output) = 0;
  virtual bool Decode(const uint8_t* data, uint32_t length, Buffer& output) = 0;
  virtual ~StoreExtension() = default;
};

}  // namespace Korvane::Collections::DB
