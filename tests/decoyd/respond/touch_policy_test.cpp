// The touch policy: an excluded touch gets no response, another one once.
#include <gtest/gtest.h>

#include <chrono>

#include "hosts/decoyd/events/file_event.h"
#include "hosts/decoyd/respond/touch_policy.h"
#include "tests/decoyd/support/sleeper.h"

namespace Decoyd {
namespace {

using namespace std::chrono_literals;

TEST(TouchPolicy, AnExcludedTouchGetsNoResponseAnotherIsRespondedToOnce) {
  Sleeper trusted;
  Sleeper other;
  TouchPolicy policy(Exclusions({"/usr/bin/backup"}, {}, {}), ResponseAction::kStop);
  FileEvent event;
  event.path = "/d/decoy.txt";
  event.pid = trusted.Pid();
  event.executable = "/usr/bin/backup";
  event.executableConfirmed = true;
  const TouchPolicy::Verdict excluded = policy.Decide(event);
  EXPECT_TRUE(excluded.excluded);
  EXPECT_FALSE(excluded.response.has_value());
  EXPECT_EQ(trusted.StateAfter('T', 100ms), 'S');

  event.pid = other.Pid();
  event.executable = "/usr/bin/evil";
  const TouchPolicy::Verdict first = policy.Decide(event);
  EXPECT_FALSE(first.excluded);
  ASSERT_TRUE(first.response.has_value());
  EXPECT_TRUE(first.response->done);
  EXPECT_EQ(other.StateAfter('T'), 'T');
  event.operation = FileOperation::kWrite;
  EXPECT_TRUE(policy.Decide(event).response->earlier);

  TouchPolicy alertOnly(Exclusions(), ResponseAction::kNone);
  const TouchPolicy::Verdict plain = alertOnly.Decide(event);
  EXPECT_FALSE(plain.excluded);
  EXPECT_FALSE(plain.response.has_value());
}

}  // namespace
}  // namespace Decoyd
