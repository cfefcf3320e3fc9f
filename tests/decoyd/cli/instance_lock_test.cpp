// The lock that allows one run per data folder.
#include <gtest/gtest.h>

#include <string>

#include "hosts/decoyd/cli/instance_lock.h"
#include "tests/support/temp_folder.h"

namespace Decoyd {
namespace {

TEST(InstanceLock, SecondHolderIsRefusedWithTheFirstsPid) {
  TestSupport::TempFolder folder("decoyd-unit");
  const std::string root = folder.Path().string();
  std::string error;
  {
    // The inner scope destroys both locks before the last Acquire on the same root, which would
    // otherwise meet a live holder as second does.
    InstanceLock first;
    ASSERT_TRUE(first.Acquire(root, error)) << error;
    InstanceLock second;
    EXPECT_FALSE(second.Acquire(root, error));
    // Both locks live in this process, so the holder's pid that the refusal names is the test's
    // own.
    EXPECT_NE(error.find("pid " + std::to_string(getpid())), std::string::npos) << error;
  }
  InstanceLock after;
  EXPECT_TRUE(after.Acquire(root, error)) << "the lock ends with its holder: " << error;
}

}  // namespace
}  // namespace Decoyd
