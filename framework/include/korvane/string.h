// An 8-bit text with an explicit length, NUL-terminated in memory.
//
// States: a null string (no text: `GetText()` null, `Len()` 0, `IsNull()`)
// or a text of `Len()` bytes followed by a NUL. The bytes may be any value,
// NUL included (a deserialised string keeps binary bytes); C-string inputs
// with length -1 end at their first NUL. Lower-casing and case-insensitive
// comparison fold ASCII letters only.
//
// Storage: heap memory owned by the string, allocated with nothrow new and
// never shrunk while the string lives; an empty text needs no storage.
// Besides the text the string keeps a reserved room, set only by `Grow`,
// that `FillRandom` fills:
//   - `Grow(n)` sets the room to exactly n characters (storage for at least
//     n); `FillRandom` then replaces the text by n random characters;
//   - `Clear` empties the text but keeps the storage and the room, so Clear
//     then FillRandom gives a new random text of the same length;
//   - Grow(50), FillRandom, Clear, Grow(20), FillRandom gives 20 characters.
// `FillRandom` draws each character uniformly from "A-Z a-z 0-9" (letters
// and digits only, so the text needs no escaping in XML or PDF strings),
// from a fast generator of the calling thread seeded once from the system's
// entropy; the C runtime's `rand()` sequence is left alone.
// A string may instead borrow its storage (`Borrow`): a text that lives in
// memory someone else owns (a block of many texts, as a store's load makes)
// and that this string alone uses. It is written in place only within its
// length, replaced by owned storage when it must grow, and never freed by
// the string; a move carries the borrowing. The owner of the memory keeps
// it until every string borrowing from it is gone.
// Copies carry the text only (a copy's room is 0); the target of a copy
// assignment keeps its own storage and room. A move carries text, storage and
// room, and leaves the source null with room 0.
//
// Failures (allocation, lengths beyond `kMaxLength`) answer false and leave
// the string unchanged; constructors that cannot allocate leave it null and
// log. Nothing throws.
//
// Thread safety: none; a string is used by one thread at a time. Distinct
// strings may be used concurrently.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Korvane::Collections {
class Buffer;
class StreamBuffer;
}  // namespace Korvane::Collections

namespace Korvane::Utils {

class String {
 public:
  // The longest text a string holds.
  static constexpr uint32_t kMaxLength = 0x7FFFFFFE;
  // The longest text `Deserialize` accepts (the largest store work buffer).
  static constexpr uint32_t kMaxSerializedLength = 0x1900000;
  // The length word of a serialised null string.
  static constexpr uint32_t kSerializedNull = 0xFFFFFFFF;

  String() noexcept = default;
  String(std::nullptr_t) noexcept {}
  String(const char* source, bool lowerCase = false);
  // `sourceLength` -1: up to the NUL. The default keeps String(source, n) meaning
  // "n characters" rather than converting n to the lower-case flag.
  String(const char* source, int32_t sourceLength, bool lowerCase = false);
  String(const String& other);
  String(String&& other) noexcept;
  String& operator=(const String& other) {
    if (this == &other) return *this;
    // Inline for the copies of lists of similar texts: the text fits the
    // storage this string already holds.
    if (!other.isNull && other.length != 0 && text != nullptr && other.length <= capacity) {
      StoreText(other.text, other.length);
    } else {
      CopyFrom(other);
    }
    return *this;
  }
  String& operator=(String&& other) noexcept;
  ~String();

  // Replaces the text by `sourceLength` bytes of `source` (-1: up to its NUL). A null
  // `source` makes the string null. False for other negative lengths.
  bool Set(const char* source, int32_t sourceLength = -1);
  // Appends `sourceLength` bytes of `source` (-1: up to its NUL); a null string
  // becomes that text. False for a null `source` or a null `other`. Appending a
  // string to itself is allowed.
  bool Add(const char* source, int32_t sourceLength = -1);
  bool Add(const String& other);
  bool AddChar(char c);

  // The byte at `index`, 0 beyond the end.
  char GetChar(uint32_t index) const { return index < length ? text[index] : '\0'; }
  uint32_t Len() const { return length; }
  // The text, or null for a null string; valid until the next change.
  const char* GetText() const;
  bool IsNull() const { return isNull; }
  // True for a text of length 0 (a null string is not empty).
  bool IsEmpty() const { return !isNull && length == 0; }

  // Empties the text (a null string becomes ""); keeps storage and room.
  void Clear();
  // Sets the reserved room to exactly `wanted` characters; false (room as it
  // was) when storage cannot be had or `wanted` exceeds kMaxLength.
  bool Grow(uint32_t wanted);
  // Replaces the text by `room` random characters (see above).
  bool FillRandom();
  void ConvertToLower();

  // Ordering: null < "" < any other text; texts compare byte by byte as
  // unsigned values (ASCII letters folded to lower case when `ignoreCase`),
  // a proper prefix first. 0 when equal.
  int Compare(const char* other, bool ignoreCase) const;
  int Compare(const String& other, bool ignoreCase) const;
  bool Equals(const char* other, bool ignoreCase) const;
  bool Equals(const String& other, bool ignoreCase) const;
  // Substring test. An empty needle is in any text; a null string (haystack
  // or needle) contains nothing and is contained in nothing.
  bool Contains(const char* other, bool ignoreCase) const;
  bool Contains(const String& other, bool ignoreCase) const;
  // Exact: same null state, same bytes.
  bool operator==(const String& other) const;
  bool operator!=(const String& other) const { return !(*this == other); }

  // Writes `value` in `base` (2 to 16, lower-case digits) into `buffer` as a
  // NUL-terminated text of at most size - 1 characters, with '-' in front of
  // a negative value. With a non-zero `fill`, left-pads with it to exactly
  // size - 1 characters; a '0' fill goes between the sign and the digits.
  // False (buffer set to "" when size > 0) when the text does not fit, the
  // buffer is null or the base is out of range.
  static bool IntToString(int64_t value, char* buffer, uint32_t size, uint32_t base = 10,
                          char fill = 0);

  // Byte form (part of the store file format): a u32 little-endian length
  // followed by that many text bytes, without NUL; a null string is the
  // length 0xFFFFFFFF alone. Serialize appends it to `out` and answers false
  // (`out` unchanged) when `out` cannot take it or the text is longer than
  // kMaxSerializedLength, which could not be read back. Deserialize reads one string
  // from `in`; a truncated form or a length above kMaxSerializedLength fails
  // without allocating, leaving both the string and the stream position
  // unchanged. `reserved` must be null.
  bool Serialize(Collections::Buffer& out, void* reserved = nullptr) const;
  bool Deserialize(Collections::StreamBuffer& in, void* reserved = nullptr);
  // Makes the string the `size` bytes at `storage`, which are followed by a
  // NUL, borrowing that memory (see above) instead of owning storage; the
  // room becomes 0. False, unchanged, for a null `storage` or a size above
  // kMaxLength.
  bool Borrow(char* storage, uint32_t size);

 private:
  // Makes room for `wanted` text bytes plus the NUL, keeping the text.
  bool Reserve(uint32_t wanted);
  // Copy construction and assignment; a failure is logged.
  void CopyFrom(const String& other);
  // Makes the text the `size` bytes at `source` (which may lie in the storage),
  // which fit the storage held.
  void StoreText(const char* source, uint32_t size) {
    std::memmove(text, source, size);
    text[size] = '\0';
    length = size;
    isNull = false;
  }
  void Release() noexcept;
  void TakeFrom(String& other) noexcept;

  char* text = nullptr;  // owned or borrowed storage, capacity + 1 bytes, or null
  uint32_t length = 0;
  uint32_t capacity = 0;
  uint32_t room = 0;
  bool isNull = true;
  bool borrowed = false;  // `text` belongs to someone else
};

}  // namespace Korvane::Utils
