// The cgroup freezer: where the unified hierarchy is mounted.
#include <gtest/gtest.h>

#include <string>

#include "hosts/decoyd/respond/cgroup_freezer.h"

namespace Decoyd {
namespace {

// Feeds mountinfo text to ParseCgroup2Mount and expects the mount point of the entry whose type,
// after the lone dash, is cgroup2. The hybrid sample must pass over the tmpfs and memory mounts.
// An escaped \040 comes back as a space, and text without a cgroup2 mount gives an empty string.
TEST(CgroupFreezer, MountPointOfTheUnifiedHierarchy) {
  const std::string hybrid =
      "25 30 0:22 / /sys/fs/cgroup rw,nosuid shared:9 - tmpfs tmpfs ro,mode=755\n"
      "26 25 0:23 / /sys/fs/cgroup/unified rw,nosuid shared:10 - cgroup2 cgroup2 rw\n"
      "27 25 0:24 / /sys/fs/cgroup/memory rw shared:11 - cgroup cgroup rw,memory\n";
  EXPECT_EQ(ParseCgroup2Mount(hybrid), "/sys/fs/cgroup/unified");
  EXPECT_EQ(ParseCgroup2Mount("30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw,nsdelegate\n"),
            "/sys/fs/cgroup");
  EXPECT_EQ(ParseCgroup2Mount("31 1 0:27 / /mnt/my\\040groups rw - cgroup2 none rw\n"),
            "/mnt/my groups");
  EXPECT_EQ(ParseCgroup2Mount("27 25 0:24 / /sys/fs/cgroup/memory rw - cgroup cgroup rw\n"), "");
}

}  // namespace
}  // namespace Decoyd
