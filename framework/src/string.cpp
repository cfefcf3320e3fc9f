/*
 * Implements a NUL-terminated byte text that tells null from empty, with comparison, search,
 * number formatting and a stored form. The storage is either owned or borrowed; Reserve moves a
 * borrowed text into owned memory when it must grow. An empty text may have no storage at all, so
 * readers go through GetText or check the length first. Lengths are carried explicitly, so a text
 * may contain NUL bytes. Grow sets the room that FillRandom later fills, so it has to be called
 * first.
 */
#include "korvane/string.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <random>

#include "korvane/buffer.h"
#include "korvane/log.h"
#include "korvane/stream_buffer.h"

namespace Korvane::Utils {

namespace {

constexpr char kRandomAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// The terminating NUL is not part of the alphabet.
constexpr uint32_t kRandomAlphabetSize = sizeof kRandomAlphabet - 1;
static_assert(kRandomAlphabetSize == 62);

constexpr char kDigits[] = "0123456789abcdef";

// The generator of random texts: SplitMix64, one per thread, seeded once
// from the system's entropy source and the thread's own state address, so
// that threads draw different texts without sharing anything. Random texts
// fill decoys and need to look random, not to be secret.
class TextGenerator {
 public:
  TextGenerator() {
    uint64_t seed = reinterpret_cast<uintptr_t>(this);
    try {
      std::random_device entropy;
      seed ^= (uint64_t{entropy()} << 32) ^ entropy();
    } catch (const std::exception&) {
      // No entropy source: the address and the clock still differ per run.
    }
    // The clock is mixed in even when the entropy source worked.
    state =
        seed ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  uint64_t Next() {
    // The step is odd, so the wrapping sum passes through all 64-bit states before it repeats.
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  uint64_t state;
};

// Fills `out` with `count` characters of kRandomAlphabet: each word of the
// generator yields ten 6-bit draws, and a draw of 62 or 63 is dropped, so
// that every character is equally likely.
void FillFromAlphabet(char* out, uint32_t count) {
  static thread_local TextGenerator generator;
  // Ten draws of 6 bits use 60 of the 64 bits; the top 4 are left over.
  constexpr int kDrawsPerWord = 10;
  uint32_t filled = 0;
  while (filled < count) {
    uint64_t word = generator.Next();
    for (int draw = 0; draw < kDrawsPerWord && filled < count; ++draw, word >>= 6) {
      const auto index = static_cast<uint32_t>(word & 0x3F);
      // Taking the draw modulo 62 instead would map 62 and 63 to 'A' and 'B' and make those two
      // twice as likely.
      if (index < kRandomAlphabetSize) out[filled++] = kRandomAlphabet[index];
    }
  }
}

// Folds ASCII letters only; bytes from 0x80 up, such as those of UTF-8 sequences, stay as they
// are.
unsigned char FoldCase(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool SameByte(char a, char b, bool ignoreCase) {
  const auto ua = static_cast<unsigned char>(a);
  const auto ub = static_cast<unsigned char>(b);
  return ignoreCase ? FoldCase(ua) == FoldCase(ub) : ua == ub;
}

// Length of an input text: `length` itself, or up to the NUL for -1.
bool MeasureInput(const char* text, int32_t length, uint32_t& measured) {
  // A given length is taken as it is, without looking for a NUL, so the caller must own that many
  // readable bytes.
  if (length >= 0) {
    measured = static_cast<uint32_t>(length);
    return measured <= String::kMaxLength;
  }
  if (length != -1) return false;
  const size_t size = std::strlen(text);
  if (size > String::kMaxLength) return false;
  measured = static_cast<uint32_t>(size);
  return true;
}

// A byte range that may be a null text.
struct TextView {
  const char* text;
  uint32_t length;
};

TextView ViewOf(const char* text) {
  if (text == nullptr) return {nullptr, 0};
  const size_t size = std::strlen(text);
  // The length is capped before the cast, so a huge text is compared by its first kMaxLength bytes
  // rather than by a wrapped length.
  return {text, static_cast<uint32_t>(std::min<size_t>(size, String::kMaxLength))};
}

int CompareViews(TextView a, TextView b, bool ignoreCase) {
  if (a.text == nullptr || b.text == nullptr) {
    // Null sorts before every other text, the empty one included: null against "" gives -1, and
    // null against null gives 0.
    return (a.text == nullptr ? 0 : 1) - (b.text == nullptr ? 0 : 1);
  }
  const uint32_t common = std::min(a.length, b.length);
  for (uint32_t i = 0; i < common; ++i) {
    // Compared as unsigned bytes, so that bytes from 0x80 up sort after ASCII on platforms where
    // char is signed.
    auto ca = static_cast<unsigned char>(a.text[i]);
    auto cb = static_cast<unsigned char>(b.text[i]);
    if (ignoreCase) {
      ca = FoldCase(ca);
      cb = FoldCase(cb);
    }
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.length == b.length) return 0;
  // With an equal common part the shorter text comes first: "ab" before "abc".
  return a.length < b.length ? -1 : 1;
}

// Tries each start position in turn. An empty needle is found in any text that is not null; a null
// on either side is not found.
bool ContainsView(TextView haystack, TextView needle, bool ignoreCase) {
  if (haystack.text == nullptr || needle.text == nullptr) return false;
  // Also keeps the unsigned subtraction below from wrapping.
  if (needle.length > haystack.length) return false;
  // Five bytes searched for two give a last start of 3, which the loop must include.
  const uint32_t lastStart = haystack.length - needle.length;
  for (uint32_t start = 0; start <= lastStart; ++start) {
    uint32_t matched = 0;
    while (matched < needle.length &&
           SameByte(haystack.text[start + matched], needle.text[matched], ignoreCase)) {
      ++matched;
    }
    if (matched == needle.length) return true;
  }
  return false;
}

}  // namespace

String::String(const char* source, bool lowerCase) : String(source, -1, lowerCase) {}

String::String(const char* source, int32_t sourceLength, bool lowerCase) {
  if (!Set(source, sourceLength)) {
    // A constructor cannot return the failure, so callers have to test IsNull afterwards.
    KLOG_ERROR("string construction failed", sourceLength);
    return;
  }
  if (lowerCase) ConvertToLower();
}

String::String(const String& other) {
  CopyFrom(other);
}

String::String(String&& other) noexcept {
  TakeFrom(other);
}

void String::CopyFrom(const String& other) {
  // A null text gives a null pointer here and is copied as null; the explicit length preserves NUL
  // bytes inside the text.
  if (!Set(other.GetText(), static_cast<int32_t>(other.length))) {
    KLOG_ERROR("string copy failed", other.length);
  }
}

String& String::operator=(String&& other) noexcept {
  // Without this test, moving a text onto itself would release the storage it is about to take.
  if (this != &other) {
    Release();
    TakeFrom(other);
  }
  return *this;
}

String::~String() {
  Release();
}

void String::Release() noexcept {
  // Borrowed storage belongs to the lender and is only let go.
  if (!borrowed) delete[] text;
  borrowed = false;
  text = nullptr;
  length = 0;
  capacity = 0;
  room = 0;
  isNull = true;
}

// Overwrites the members without freeing anything, so the receiver must be new or just released.
void String::TakeFrom(String& other) noexcept {
  text = other.text;
  length = other.length;
  capacity = other.capacity;
  room = other.room;
  isNull = other.isNull;
  borrowed = other.borrowed;
  // The pointer is detached first; Release then resets the other text without freeing the storage
  // that moved here.
  other.text = nullptr;
  other.borrowed = false;
  other.Release();
}

// Ensures storage for `wanted` characters plus the terminator: 10 allocates 11 bytes. The present
// text is kept, but pointers to it become invalid when the storage is replaced.
bool String::Reserve(uint32_t wanted) {
  if (wanted <= capacity && text != nullptr) return true;
  auto* storage = new (std::nothrow) char[static_cast<size_t>(wanted) + 1];
  if (storage == nullptr) {
    KLOG_ERROR("string allocation failed", wanted);
    return false;
  }
  // An empty text may have no storage to copy from.
  if (length != 0) std::memcpy(storage, text, length);
  storage[length] = '\0';
  if (!borrowed) delete[] text;
  borrowed = false;
  text = storage;
  capacity = wanted;
  return true;
}

// Uses the caller's memory, which must already hold the text, have size + 1 writable bytes because
// a terminator may be written after the last character, and outlive this use.
bool String::Borrow(char* storage, uint32_t size) {
  if (storage == nullptr || size > kMaxLength) return false;
  if (text != nullptr) Release();
  text = storage;
  length = size;
  capacity = size;
  isNull = false;
  borrowed = true;
  return true;
}

const char* String::GetText() const {
  if (isNull) return nullptr;
  // An empty text without storage still yields a valid pointer, so a null result means a null
  // text.
  return text != nullptr ? text : "";
}

bool String::Set(const char* source, int32_t sourceLength) {
  if (source == nullptr) {
    // The storage is kept for later use; only the state becomes null.
    length = 0;
    isNull = true;
    if (text != nullptr) text[0] = '\0';
    return true;
  }
  uint32_t size = 0;
  if (!MeasureInput(source, sourceLength, size)) return false;
  if (size == 0) {
    Clear();
    return true;
  }
  // A text inside our own storage is never longer than the storage, so the
  // storage is only replaced for texts from elsewhere.
  if (size > capacity || text == nullptr) {
    // With length 0, Reserve does not copy the old text, which is about to be replaced.
    length = 0;
    if (!Reserve(size)) return false;
  }
  StoreText(source, size);
  return true;
}

// Appends, turning a null text into a text even when the source is empty. A null source or a total
// above kMaxLength is refused and changes nothing.
bool String::Add(const char* source, int32_t sourceLength) {
  if (source == nullptr) return false;
  uint32_t size = 0;
  if (!MeasureInput(source, sourceLength, size)) return false;
  // Summed in 64 bits, so that the limit is tested on the true total.
  const uint64_t total = static_cast<uint64_t>(length) + size;
  if (total > kMaxLength) return false;
  if (total > capacity || text == nullptr) {
    // The appended text may be part of our own storage: find it again after
    // the storage moved.
    const std::less<const char*> before;
    const bool inside =
        text != nullptr && !before(source, text) && before(source, text + capacity + 1);
    const size_t offset = inside ? static_cast<size_t>(source - text) : 0;
    const uint64_t amortised = static_cast<uint64_t>(capacity) + capacity / 2;
    // Grows by half to keep repeated appends cheap: from capacity 100, a total of 110 reserves
    // 150, while a total of 180 reserves 180.
    const auto grown = static_cast<uint32_t>(std::clamp<uint64_t>(amortised, total, kMaxLength));
    if (!Reserve(grown)) return false;
    if (inside) source = text + offset;
  }
  // The source may lie in this same storage, so the ranges may overlap.
  std::memmove(text + length, source, size);
  length = static_cast<uint32_t>(total);
  text[length] = '\0';
  isNull = false;
  return true;
}

bool String::Add(const String& other) {
  if (other.isNull) return false;
  return Add(other.GetText(), static_cast<int32_t>(other.length));
}

bool String::AddChar(char c) {
  // The explicit length lets a NUL character be appended like any other byte.
  return Add(&c, 1);
}

// Makes the text empty, not null, and keeps its storage.
void String::Clear() {
  length = 0;
  isNull = false;
  if (text != nullptr) text[0] = '\0';
}

bool String::Grow(uint32_t wanted) {
  if (wanted > kMaxLength || !Reserve(wanted)) return false;
  // Length and content stay as they are; the room only tells FillRandom how much to write.
  room = wanted;
  return true;
}

// Replaces the whole text with random characters up to the room: 8 of them after Grow(8), none if
// the room is 0.
bool String::FillRandom() {
  if (!Reserve(room)) return false;
  FillFromAlphabet(text, room);
  text[room] = '\0';
  length = room;
  isNull = false;
  return true;
}

void String::ConvertToLower() {
  for (uint32_t i = 0; i < length; ++i) {
    text[i] = static_cast<char>(FoldCase(static_cast<unsigned char>(text[i])));
  }
}

int String::Compare(const char* other, bool ignoreCase) const {
  // A plain C text ends at its first NUL, while the overload for String compares the full stored
  // lengths.
  return CompareViews({GetText(), length}, ViewOf(other), ignoreCase);
}

int String::Compare(const String& other, bool ignoreCase) const {
  return CompareViews({GetText(), length}, {other.GetText(), other.length}, ignoreCase);
}

bool String::Equals(const char* other, bool ignoreCase) const {
  return Compare(other, ignoreCase) == 0;
}

bool String::Equals(const String& other, bool ignoreCase) const {
  return Compare(other, ignoreCase) == 0;
}

bool String::Contains(const char* other, bool ignoreCase) const {
  return ContainsView({GetText(), length}, ViewOf(other), ignoreCase);
}

bool String::Contains(const String& other, bool ignoreCase) const {
  return ContainsView({GetText(), length}, {other.GetText(), other.length}, ignoreCase);
}

bool String::operator==(const String& other) const {
  if (isNull || other.isNull) return isNull == other.isNull;
  // The length test skips memcmp for empty texts, whose pointers may be null.
  return length == other.length && (length == 0 || std::memcmp(text, other.text, length) == 0);
}

// Writes the value in base 2 to 16 and, with a fill character, pads it to size - 1 characters. For
// -42 and size 6, '0' gives "-0042" and a space gives "  -42". On failure a usable buffer holds an
// empty text.
bool String::IntToString(int64_t value, char* buffer, uint32_t size, uint32_t base, char fill) {
  if (buffer == nullptr || size == 0) return false;
  buffer[0] = '\0';
  if (base < 2 || base > 16) return false;

  // Enough for the longest case, 64 binary digits; sign and terminator go straight to the buffer.
  char digits[64];
  uint32_t digitCount = 0;
  const bool negative = value < 0;
  // Negated as unsigned, because the smallest int64_t has no positive counterpart.
  uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  // Runs at least once, so that 0 yields the digit "0". Digits come out lowest first and are
  // reversed when copied.
  do {
    digits[digitCount++] = kDigits[magnitude % base];
    magnitude /= base;
  } while (magnitude != 0);

  const uint32_t textLength = digitCount + (negative ? 1 : 0);
  const uint32_t width = size - 1;
  if (textLength > width) return false;
  const uint32_t padding = fill != '\0' ? width - textLength : 0;

  char* out = buffer;
  // The sign goes before zeros but after other fill characters.
  if (fill == '0' && negative) *out++ = '-';
  std::memset(out, fill, padding);
  out += padding;
  if (fill != '0' && negative) *out++ = '-';
  while (digitCount != 0) *out++ = digits[--digitCount];
  *out = '\0';
  return true;
}

// The stored form is a 32-bit length followed by the bytes without a terminator, so "ab" takes 6
// bytes. A null text is the marker alone.
bool String::Serialize(Collections::Buffer& out, void* /*reserved*/) const {
  if (isNull) return out.PushUInt32(kSerializedNull) != Collections::Buffer::kNoOffset;
  // A longer text could be written but never read back.
  if (length > kMaxSerializedLength) return false;
  const uint32_t start = out.GetLength();
  if (out.PushUInt32(length) == Collections::Buffer::kNoOffset) return false;
  if (out.PushBuffer(text, length) == Collections::Buffer::kNoOffset) {
    // Removes the length already written, so that no partial record stays in the buffer.
    out.Truncate(start);
    return false;
  }
  return true;
}

bool String::Deserialize(Collections::StreamBuffer& in, void* /*reserved*/) {
  const uint8_t* header = in.Peek(sizeof(uint32_t));
  if (header == nullptr) return false;
  const uint32_t stored = static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
                          static_cast<uint32_t>(header[2]) << 16 |
                          static_cast<uint32_t>(header[3]) << 24;
  // The marker is tested before the limit, since it stands in the place of a length.
  if (stored == kSerializedNull) {
    Set(nullptr);
    return in.Skip(sizeof(uint32_t));
  }
  if (stored > kMaxSerializedLength) return false;
  // Peeks at the header and the text together; the stream advances only once the text has been
  // stored, so a failed read leaves its position unchanged.
  const uint8_t* form = in.Peek(sizeof(uint32_t) + stored);
  if (form == nullptr) return false;
  if (!Set(reinterpret_cast<const char*>(form + sizeof(uint32_t)), static_cast<int32_t>(stored))) {
    return false;
  }
  return in.Skip(sizeof(uint32_t) + stored);
}

}  // namespace Korvane::Utils
