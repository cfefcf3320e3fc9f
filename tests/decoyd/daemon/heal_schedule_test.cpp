// The healing schedule: how often the decoys are planted again.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "hosts/decoyd/daemon/heal_schedule.h"

namespace Decoyd {
namespace {

using namespace std::chrono_literals;

TEST(HealSchedule, EveryFolderTogetherIsReplantedAtMostOncePerWindow) {
  using Clock = HealSchedule::Clock;
  HealSchedule schedule(10s);
  const Clock::time_point t0 = Clock::now();
  EXPECT_FALSE(schedule.NextDue().has_value());
  EXPECT_TRUE(schedule.TakeDue(t0).empty());
  schedule.Request("/a", t0);
  schedule.Request("/a", t0 + 1ms);  // the same request again
  ASSERT_TRUE(schedule.NextDue().has_value());
  EXPECT_EQ(*schedule.NextDue(), t0);
  EXPECT_EQ(schedule.TakeDue(t0), std::vector<std::string>{"/a"});
  EXPECT_FALSE(schedule.NextDue().has_value());

  // Inside the window every folder waits for its end, and one replanting
  // serves all that asked: damage in three folders 1.2 s apart is one.
  schedule.Request("/b", t0 + 1200ms);
  schedule.Request("/a", t0 + 2400ms);
  schedule.Request("/c", t0 + 3600ms);
  EXPECT_EQ(*schedule.NextDue(), t0 + 10s);
  EXPECT_TRUE(schedule.TakeDue(t0 + 9s).empty());
  EXPECT_EQ(schedule.TakeDue(t0 + 10s), (std::vector<std::string>{"/a", "/b", "/c"}));
  EXPECT_FALSE(schedule.NextDue().has_value());

  // A request right after waits a whole window again; after one, at once.
  schedule.Request("/a", t0 + 11s);
  EXPECT_EQ(*schedule.NextDue(), t0 + 20s);
  EXPECT_EQ(schedule.TakeDue(t0 + 20s), std::vector<std::string>{"/a"});
  schedule.Request("/b", t0 + 35s);
  EXPECT_EQ(*schedule.NextDue(), t0 + 35s);
}

}  // namespace
}  // namespace Decoyd
