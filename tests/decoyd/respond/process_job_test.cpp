// What the response reads of the processes of a job: the fields of a stat
// line, and whether the open a process waits in writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "hosts/decoyd/respond/process_job.h"

namespace Decoyd {
namespace {

using namespace std::chrono_literals;

TEST(ProcessJob, StatFieldsPastACommandWithParentheses) {
  const auto fields = ParseStatFields(
      "42 (a) b (c)) T 7 40 30 34817 40 4194560 0 0 0 0 0 0 0 0 20 0 1 0 123456 0 0");
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(fields->state, 'T');
  EXPECT_EQ(fields->parent, 7);
  EXPECT_EQ(fields->group, 40);
  EXPECT_EQ(fields->session, 30);
  EXPECT_EQ(fields->terminal, 34817);
  EXPECT_EQ(fields->startTime, 123456u);
  for (const char* bad : {"", "42 (a)", "42 (a) S x 1 1 0", "42 (a) S 1 1 1 0 1 2 3"}) {
    EXPECT_FALSE(ParseStatFields(bad).has_value()) << bad;
  }
}

TEST(ProcessJob, AnOpenWritesWhenItsFlagsWriteOrTruncate) {
  char line[128];
  const auto openat = [&line](unsigned flags) {
    std::snprintf(line, sizeof line, "%d 0xffffff9c 0x7ffc10 0x%x 0x1b6 0x0 0x0 0x7ffc 0x7f00",
                  SYS_openat, flags);
    return std::string(line);
  };
  const struct {
    std::string text;
    bool writes;
  } cases[] = {
      {openat(O_RDONLY), false},
      {openat(O_RDONLY | O_CLOEXEC | O_NOFOLLOW), false},
      {openat(O_WRONLY), true},
      {openat(O_RDWR | O_CLOEXEC), true},
      {openat(O_RDONLY | O_TRUNC), true},
      {std::to_string(SYS_open) + " 0x7ffc10 0x1 0x0 0x0 0x0 0x0 0x7ffc 0x7f00", true},
      {std::to_string(SYS_open) + " 0x7ffc10 0x0 0x0 0x0 0x0 0x0 0x7ffc 0x7f00", false},
      {std::to_string(SYS_creat) + " 0x7ffc10 0x1b6 0x0 0x0 0x0 0x0 0x7ffc 0x7f00", true},
      // A read that has the flags' place holding write bits is no open.
      {std::to_string(SYS_read) + " 0x3 0x7ffc10 0x1 0x0 0x0 0x0 0x7ffc 0x7f00", false},
      {"running", false},
      {"", false},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(SyscallOpensForWriting(entry.text), entry.writes) << entry.text;
  }
}

}  // namespace
}  // namespace Decoyd
