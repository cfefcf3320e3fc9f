/*
 * Checks the growable byte buffer and the reader laid over its content. One group starts on an
 * 8-byte area owned by the test with a maximum of 32 bytes, so a few pushes take the buffer from
 * the area to the heap and then to its limit. The set-up tests vary the creation arguments: growth
 * forbidden, copying forbidden, fixed steps, refused values. The reader tests push integers of
 * known bytes and read them back through windows, checking that a failed read changes neither
 * position nor target.
 */
#include "korvane/buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "korvane/stream_buffer.h"
#include "tests/support/test_heap.h"

namespace {

using Korvane::Collections::Buffer;
using Korvane::Collections::StreamBuffer;
using Korvane::Collections::GrowType::kFixedStep;
using Korvane::Collections::GrowType::kPercent;

// Returned instead of an offset when a request is refused; 0 cannot serve, since it is the offset
// of the first push.
constexpr uint32_t kNone = Buffer::kNoOffset;

std::string Content(const Buffer& buffer) {
  // Takes the size from GetLength, so a zero byte in the content does not end the string.
  return {reinterpret_cast<const char*>(buffer.GetUnsafePointer(0, 0)), buffer.GetLength()};
}

// A buffer on an 8-byte area, allowed to grow to 32 bytes.
class SmallBuffer : public ::testing::Test {
 protected:
  void SetUp() override {
    // No test expects 0xEE, so a byte that was never written cannot pass for content.
    std::memset(area, 0xEE, sizeof area);
    // The first flag allows growth and the second allows content to be copied to the new memory.
    // 100 percent doubles the capacity: 8, 16, 32.
    ASSERT_TRUE(
        buffer.CreateFromExistingBuffer(area, sizeof area, true, true, 32, 100, false, kPercent));
  }

  // Declared before the buffer and therefore destroyed after it, as the buffer may still point
  // here.
  uint8_t area[8];
  Buffer buffer;
};

TEST_F(SmallBuffer, StartsEmptyOnTheAreaAndPushesLittleEndian) {
  EXPECT_EQ(buffer.GetLength(), 0u);
  EXPECT_EQ(buffer.GetCapacity(), 8u);
  EXPECT_EQ(buffer.GetUnsafePointer(0, 0), area);
  EXPECT_EQ(buffer.PushUInt16(0x0201), 0u);
  EXPECT_EQ(buffer.PushUInt32(0x06050403), 2u);
  EXPECT_EQ(buffer.GetUnsafePointer(0, 0), area) << "still fits the area";
  // 6 bytes held plus 8 make 14, more than the area's 8, so this push forces the move that the
  // last check looks for.
  EXPECT_EQ(buffer.PushUInt64(0x0E0D0C0B0A090807ull), 6u);
  EXPECT_EQ(buffer.PushBuffer("\x0F", 1), 14u);
  EXPECT_EQ(Content(buffer), "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F");
  EXPECT_NE(buffer.GetUnsafePointer(0, 0), area) << "moved to the heap";
}

TEST_F(SmallBuffer, GrowsToTheMaximumAndRefusesBeyondIt) {
  std::vector<uint32_t> capacities;
  for (uint32_t i = 0; i < 32; ++i) {
    // Pushes only the first byte of i, which is its value on a little-endian host; byte i of the
    // content must therefore equal i.
    ASSERT_EQ(buffer.PushBuffer(&i, 1), i);
    if (capacities.empty() || capacities.back() != buffer.GetCapacity()) {
      capacities.push_back(buffer.GetCapacity());
    }
  }
  EXPECT_EQ(capacities, (std::vector<uint32_t>{8, 16, 32}));

  long allocations = 0;
  {
    TestSupport::Heap::AllocationCounter scope;
    // With 32 of 32 bytes used, both pushes must be refused before memory is requested, which the
    // count of 0 confirms.
    EXPECT_EQ(buffer.PushBuffer("x", 1), kNone);
    EXPECT_EQ(buffer.PushUInt16(1), kNone);
    allocations = scope.Count();
  }
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(buffer.GetLength(), 32u);
  for (uint32_t i = 0; i < 32; ++i) ASSERT_EQ(*buffer.GetUnsafePointer(i, 1), i);
}

TEST_F(SmallBuffer, AGrowthStepBeyondTheMaximumStillReachesIt) {
  ASSERT_EQ(buffer.PushBuffer("0123456789", 10), 0u);  // one step: 8 -> max(16, 10)
  // 20 bytes do not fit in 16, so the capacity doubles to 32, which also has room for the third
  // push.
  ASSERT_EQ(buffer.PushBuffer("0123456789", 10), 10u);
  ASSERT_EQ(buffer.PushBuffer("0123456789", 10), 20u);  // 30 of 32
  // 30 + 3 is one byte too many and nothing is stored in part: the next push still lands at offset
  // 30 and fills the buffer exactly.
  EXPECT_EQ(buffer.PushBuffer("abc", 3), kNone);
  EXPECT_EQ(buffer.PushBuffer("ab", 2), 30u);
  EXPECT_EQ(buffer.GetCapacity(), 32u);
}

TEST_F(SmallBuffer, FailedAllocationLeavesTheBufferAsItWas) {
  // Fills the area to its last byte, so that the next push cannot succeed without an allocation.
  ASSERT_EQ(buffer.PushBuffer("abcdefgh", 8), 0u);
  uint32_t offset = 0;
  {
    TestSupport::Heap::FailingAllocations failing;
    // The result is checked after the scope ends, because a failing expectation allocates memory
    // for its own message.
    offset = buffer.PushBuffer("i", 1);
  }
  EXPECT_EQ(offset, kNone);
  EXPECT_EQ(Content(buffer), "abcdefgh");
  EXPECT_EQ(buffer.GetUnsafePointer(0, 0), area);
}

TEST_F(SmallBuffer, AllocateBufferOnlyOnAnEmptyBuffer) {
  // Sets the length as well as the capacity. Doubling 8 gives only 16, so the capacity becomes the
  // 20 asked for.
  EXPECT_EQ(buffer.AllocateBuffer(20), 0u);
  EXPECT_EQ(buffer.GetLength(), 20u);
  EXPECT_NE(buffer.GetUnsafePointer(0, 20), nullptr);
  EXPECT_EQ(buffer.AllocateBuffer(1), kNone) << "holds data";
  buffer.Reset();
  EXPECT_EQ(buffer.GetCapacity(), 20u) << "Reset keeps the room";
  EXPECT_EQ(buffer.AllocateBuffer(33), kNone) << "beyond the maximum";
  EXPECT_EQ(buffer.GetLength(), 0u);
  // Zero bytes are a valid request: the answer is offset 0, not kNone.
  EXPECT_EQ(buffer.AllocateBuffer(0), 0u);
}

TEST_F(SmallBuffer, UnsafePointerAndTruncateRespectTheLength) {
  ASSERT_EQ(buffer.PushBuffer("abcdef", 6), 0u);
  EXPECT_EQ(buffer.GetUnsafePointer(0, 6), area);
  EXPECT_EQ(buffer.GetUnsafePointer(5, 1), area + 5);
  // The end position is valid for zero bytes; one step further, at 7, is not.
  EXPECT_EQ(buffer.GetUnsafePointer(6, 0), area + 6);
  EXPECT_EQ(buffer.GetUnsafePointer(5, 2), nullptr);
  EXPECT_EQ(buffer.GetUnsafePointer(7, 0), nullptr);
  // In 32 bits 1 + 0xFFFFFFFF is 0, so a check on the plain sum would accept this range.
  EXPECT_EQ(buffer.GetUnsafePointer(1, 0xFFFFFFFFu), nullptr) << "no wrap-around";
  EXPECT_FALSE(buffer.Truncate(7));
  EXPECT_TRUE(buffer.Truncate(2));
  EXPECT_EQ(Content(buffer), "ab");
  EXPECT_TRUE(buffer.Truncate(0));
  EXPECT_EQ(buffer.GetLength(), 0u);
}

TEST(BufferSetup, FixedAreaNeverGrows) {
  uint8_t area[4];
  Buffer buffer;
  ASSERT_TRUE(
      buffer.CreateFromExistingBuffer(area, sizeof area, false, true, 64, 100, false, kFixedStep));
  EXPECT_EQ(buffer.PushUInt32(7), 0u);
  EXPECT_EQ(buffer.PushBuffer("x", 1), kNone);
  EXPECT_EQ(buffer.GetCapacity(), 4u);
}

TEST(BufferSetup, WithoutCopyOnGrowContentIsNeverDropped) {
  uint8_t area[4];
  Buffer buffer;
  ASSERT_TRUE(
      buffer.CreateFromExistingBuffer(area, sizeof area, true, false, 64, 100, false, kPercent));
  ASSERT_EQ(buffer.PushUInt32(7), 0u);
  // Growth is allowed here, but without copying it would lose the 4 bytes held, so the push is
  // refused. After Reset there is nothing to lose.
  EXPECT_EQ(buffer.PushBuffer("x", 1), kNone);
  EXPECT_EQ(buffer.GetLength(), 4u);
  buffer.Reset();
  EXPECT_EQ(buffer.AllocateBuffer(40), 0u) << "an empty buffer may move";
}

TEST(BufferSetup, FixedStepGrowth) {
  Buffer buffer;
  ASSERT_TRUE(buffer.CreateFromExistingBuffer(nullptr, 0, true, true, 100, 10, true, kFixedStep));
  ASSERT_EQ(buffer.PushBuffer("a", 1), 0u);
  EXPECT_EQ(buffer.GetCapacity(), 10u);
  // 1 + 10 bytes exceed the capacity of 10, and one more step of 10 is enough.
  ASSERT_EQ(buffer.PushBuffer("0123456789", 10), 1u);
  EXPECT_EQ(buffer.GetCapacity(), 20u);
}

TEST(BufferSetup, BadArgumentsAreRefused) {
  uint8_t area[8];
  Buffer buffer;
  // Refused in turn: a null area with a size, a maximum of 4 below the area's 8 bytes, and the
  // largest 32-bit value as maximum.
  EXPECT_FALSE(buffer.CreateFromExistingBuffer(nullptr, 8, true, true, 64, 100, false, kPercent));
  EXPECT_FALSE(buffer.CreateFromExistingBuffer(area, 8, true, true, 4, 100, false, kPercent));
  EXPECT_FALSE(
      buffer.CreateFromExistingBuffer(area, 8, true, true, 0xFFFFFFFFu, 100, false, kPercent));
  EXPECT_EQ(buffer.GetCapacity(), 0u);
  EXPECT_EQ(buffer.PushBuffer(nullptr, 1), kNone);
}

TEST(BufferSetup, DefaultBufferGrowsOnTheHeap) {
  Buffer buffer;
  std::string expected;
  // The numbers 0 to 999 make 10 + 180 + 2700 = 2890 bytes, pushed at most 3 at a time.
  for (int i = 0; i < 1000; ++i) {
    const std::string piece = std::to_string(i);
    ASSERT_NE(buffer.PushBuffer(piece.data(), static_cast<uint32_t>(piece.size())), kNone);
    expected += piece;
  }
  EXPECT_EQ(Content(buffer), expected);
}

// ---- the reader ----

class Reader : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fields start at offsets 0, 2, 6 and 14. Bytes differ within each integer, so a wrong
    // byte order shows.
    ASSERT_NE(buffer.PushUInt16(0xBBAA), kNone);
    ASSERT_NE(buffer.PushUInt32(0x44332211), kNone);
    ASSERT_NE(buffer.PushUInt64(0x8877665544332211ull), kNone);
    ASSERT_NE(buffer.PushBuffer("xyz", 3), kNone);  // 17 bytes in all
  }
  Buffer buffer;
};

TEST_F(Reader, ReadsBackWhatWasPushed) {
  StreamBuffer in(buffer, 0, buffer.GetLength(), true);
  uint16_t a = 0;
  uint32_t b = 0;
  uint64_t c = 0;
  char text[3];
  ASSERT_TRUE(in.Read(a));
  ASSERT_TRUE(in.Read(b));
  ASSERT_TRUE(in.Read(c));
  EXPECT_EQ(in.Position(), 14u);
  ASSERT_TRUE(in.ReadBytes(text, 3));
  EXPECT_EQ(a, 0xBBAA);
  EXPECT_EQ(b, 0x44332211u);
  EXPECT_EQ(c, 0x8877665544332211ull);
  EXPECT_EQ(std::string(text, 3), "xyz");
  EXPECT_EQ(in.Remaining(), 0u);
}

TEST_F(Reader, ShortWindowFailsWithoutMoving) {
  StreamBuffer in(buffer, 2, 5, true);  // the u32 and one byte of the u64
  uint32_t b = 0;
  ASSERT_TRUE(in.Read(b));
  EXPECT_EQ(b, 0x44332211u);
  // Preset to values a failed read must leave alone; the single byte left is too short for each of
  // the reads below.
  uint16_t a = 0xFFFF;
  uint32_t d = 0xFFFFFFFF;
  uint64_t c = 0;
  char bytes[2];
  EXPECT_FALSE(in.Read(a));
  EXPECT_FALSE(in.Read(d));
  EXPECT_FALSE(in.Read(c));
  EXPECT_FALSE(in.ReadBytes(bytes, 2));
  EXPECT_FALSE(in.Skip(2));
  EXPECT_EQ(in.Peek(2), nullptr);
  EXPECT_EQ(a, 0xFFFF);
  EXPECT_EQ(d, 0xFFFFFFFFu);
  // Positions count from the start of the window, so this is 4 and not offset 6 of the buffer.
  EXPECT_EQ(in.Position(), 4u);
  EXPECT_EQ(in.Remaining(), 1u);
  ASSERT_NE(in.Peek(1), nullptr);
  EXPECT_EQ(*in.Peek(1), 0x11);
  EXPECT_TRUE(in.Skip(1));
  EXPECT_EQ(in.Remaining(), 0u);
}

struct WindowCase {
  uint32_t start;
  uint32_t length;
  // When false, the length is ignored and the window runs to the end of the content: from 10 that
  // is 7 bytes, not 4.
  bool bounded;
  uint32_t expectedSize;
};

class ReaderWindow : public Reader, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(ReaderWindow, IsClippedToTheContent) {
  const WindowCase& c = GetParam();
  StreamBuffer in(buffer, c.start, c.length, c.bounded);
  EXPECT_EQ(in.Remaining(), c.expectedSize);
  // The refused skip must not move the reader, or the exact skip after it would fail.
  EXPECT_FALSE(in.Skip(c.expectedSize + 1));
  EXPECT_TRUE(in.Skip(c.expectedSize));
}

// The content has 17 bytes. Start 16 with length 0xFFFFFFFF would wrap to 15 if added in 32 bits;
// the right answer is the 1 byte left.
INSTANTIATE_TEST_SUITE_P(Cases, ReaderWindow,
                         ::testing::Values(WindowCase{0, 17, true, 17},
                                           WindowCase{0, 100, true, 17}, WindowCase{10, 4, true, 4},
                                           WindowCase{10, 4, false, 7},
                                           WindowCase{16, 0xFFFFFFFFu, true, 1},
                                           WindowCase{17, 1, true, 0}, WindowCase{50, 1, false, 0},
                                           WindowCase{3, 0, true, 0}));

TEST(ReaderMemory, RawMemoryWindowAndNull) {
  const uint8_t bytes[] = {1, 0, 0, 0};
  StreamBuffer in(bytes, sizeof bytes);
  uint32_t value = 0;
  EXPECT_TRUE(in.Read(value));
  EXPECT_EQ(value, 1u);
  // A null pointer makes an empty window whatever length is given with it.
  StreamBuffer none(nullptr, 100);
  EXPECT_EQ(none.Remaining(), 0u);
  EXPECT_FALSE(none.Read(value));
}

}  // namespace
