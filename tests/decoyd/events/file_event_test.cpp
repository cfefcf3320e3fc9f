// File events: the module's event kind of each operation, and the path of
// a folder's entry.
#include <gtest/gtest.h>

#include <iterator>
#include <set>

#include "hosts/decoyd/events/file_event.h"
#include "tests/decoyd/support/samples.h"

namespace Decoyd {
namespace {

TEST(EventRecords, KindsAreDistinctAndScreened) {
  std::set<uint32_t> kinds;
  for (FileOperation operation : kEveryOperation) {
    const uint32_t kind = EventKindOf(operation);
    EXPECT_TRUE((kind >= 38 && kind <= 42) || (kind >= 45 && kind <= 52)) << kind;
    kinds.insert(kind);
  }
  EXPECT_EQ(kinds.size(), std::size(kEveryOperation));
}

TEST(FileEvents, EntryPathJoinsFolderAndName) {
  const struct {
    const char* folder;
    const char* name;
    const char* path;
  } cases[] = {{"/", "a.txt", "/a.txt"},
               {"/home/alice/Documents", "a b.pdf", "/home/alice/Documents/a b.pdf"}};
  for (const auto& entry : cases) {
    EXPECT_EQ(EntryPath(entry.folder, entry.name), entry.path) << entry.folder;
  }
}

}  // namespace
}  // namespace Decoyd
