// The touch policy: an excluded touch gets no response, another one a
// response on its job.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "hosts/decoyd/events/file_event.h"
#include "hosts/decoyd/respond/touch_policy.h"
#include "tests/decoyd/support/job.h"

namespace Decoyd {
namespace {

using namespace std::chrono_literals;

TEST(TouchPolicy, AnExcludedTouchGetsNoResponseAnotherIsRespondedTo) {
  Job trusted;
  Job other;
  TouchPolicy policy(Exclusions({"/usr/bin/backup"}, {}, {}), ResponseAction::kStop);
  FileEvent event = trusted.Touch(FileOperation::kWrite, "/");
  event.executable = "/usr/bin/backup";
  event.executableConfirmed = true;
  const TouchPolicy::Verdict excluded = policy.Decide(event);
  EXPECT_TRUE(excluded.excluded);
  EXPECT_FALSE(excluded.response.has_value());
  EXPECT_TRUE(AllReach(trusted.Members(), 'S', 100ms));

  // The decoy lies in "/", root's folder; the test process's user is root or
  // the folder's owner only when it is root.
  if (geteuid() != 0) return;
  event = other.Touch(FileOperation::kWrite, "/decoy.txt");
  event.executable = "/usr/bin/evil";
  event.executableConfirmed = true;
  const TouchPolicy::Verdict first = policy.Decide(event);
  EXPECT_FALSE(first.excluded);
  ASSERT_TRUE(first.response.has_value());
  EXPECT_TRUE(first.response->done) << first.response->detail;
  EXPECT_TRUE(AllReach(other.Members(), 'T'));
  EXPECT_TRUE(Resume(first.response->incidentId).done);

  TouchPolicy alertOnly(Exclusions(), ResponseAction::kNone);
  const TouchPolicy::Verdict plain = alertOnly.Decide(event);
  EXPECT_FALSE(plain.excluded);
  EXPECT_FALSE(plain.response.has_value());
}

}  // namespace
}  // namespace Decoyd
