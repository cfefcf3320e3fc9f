// The event records decoyd hands the module: the kind, the sequence number
// above it, and the path where the kind's offset field says.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hosts/decoyd/hosting/event_record.h"
#include "tests/decoyd/support/samples.h"

namespace Decoyd {
namespace {

template <typename T>
T At(const EventRecordBuffer& record, size_t offset) {
  T value;
  std::memcpy(&value, record.Bytes().data() + offset, sizeof value);
  return value;
}

TEST(EventRecords, PathOffsetFieldFollowsTheKind) {
  const std::string path = "C:\\Users\\alice\\Documents\\a.txt";
  for (FileOperation operation : kEveryOperation) {
    const uint32_t kind = EventKindOf(operation);
    const EventRecordBuffer record = EventRecordBuffer::Event(kind, 77, path);
    EXPECT_EQ(At<uint32_t>(record, 0) & QMT::Module::EventLayout::kKindMask, kind);
    EXPECT_EQ(record.FirstWord() >> QMT::Module::EventLayout::kKindBits, 77u)
        << "the sequence number rides above the kind";
    const uint16_t offset = At<uint16_t>(record, QMT::Module::EventLayout::PathOffsetFieldOf(kind));
    ASSERT_LT(offset, record.Bytes().size());
    EXPECT_STREQ(reinterpret_cast<const char*>(record.Bytes().data() + offset), path.c_str());
    EXPECT_GE(offset, QMT::Module::EventLayout::kFixedFieldsEnd)
        << "the path must not overlap the fixed fields";
  }
}

}  // namespace
}  // namespace Decoyd
