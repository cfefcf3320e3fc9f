// The cap on alerts per user and per executable: what a flood by one user
// or one program can make decoyd write, and that others' alerts still come.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "hosts/decoyd/alerts/alert.h"
#include "hosts/decoyd/alerts/alert_throttle.h"
#include "tests/decoyd/ecs_check.h"

namespace Decoyd {
namespace {

using namespace std::chrono_literals;

Alert TouchBy(uint32_t userId, const std::string& executable, pid_t pid) {
  Alert alert;
  alert.event.operation = FileOperation::kOpen;
  alert.event.path = "/home/u/Documents/a.docx";
  alert.event.pid = pid;
  alert.event.executable = executable;
  alert.event.process.known = true;
  alert.event.process.userId = userId;
  alert.source = "fanotify";
  alert.time = std::chrono::system_clock::now();
  return alert;
}

struct Flood {
  const char* what;
  bool sameUser;        // every process of user 1000, else a user each
  bool sameExecutable;  // every process running /usr/bin/cat, else one each
  CapKind cappedBy;     // what the one counted line names
};

class AlertCap : public testing::TestWithParam<Flood> {};

// 50 processes, each touching the decoy once, with a cap of 10 per minute.
TEST_P(AlertCap, AFloodIsCutAtTheCapWithOneCountedLine) {
  const Flood& flood = GetParam();
  AlertThrottle throttle(10s, 65536, 10);
  const AlertThrottle::Clock::time_point start{};
  std::vector<Alert> emitted;
  const auto emit = [&](const Alert& alert) { emitted.push_back(alert); };
  int admitted = 0;
  for (int i = 0; i < 50; ++i) {
    const Alert alert =
        TouchBy(flood.sameUser ? 1000 : 2000 + i,
                flood.sameExecutable ? "/usr/bin/cat" : "/tmp/x" + std::to_string(i), 1000 + i);
    const auto now = start + std::chrono::milliseconds(i);
    throttle.Expire(now, alert.time, emit);
    if (throttle.Admit(alert, now)) ++admitted;
  }
  // Another user's program is not held back by the flood.
  const Alert other = TouchBy(3000, "/usr/bin/less", 99);
  EXPECT_TRUE(throttle.Admit(other, start + 60ms)) << flood.what;
  EXPECT_EQ(admitted, 10) << flood.what;
  EXPECT_TRUE(emitted.empty()) << "nothing is said before the cap window ends";
  ASSERT_TRUE(throttle.NextExpiry().has_value());
  EXPECT_LE(*throttle.NextExpiry(), start + AlertThrottle::kCapWindow);

  throttle.Expire(start + AlertThrottle::kCapWindow, std::chrono::system_clock::now(), emit);
  ASSERT_EQ(emitted.size(), 1u) << flood.what;
  const Alert& capped = emitted[0];
  EXPECT_EQ(capped.cappedBy, flood.cappedBy) << flood.what;
  EXPECT_EQ(capped.count, 40u) << flood.what;
  const std::string line = FormatAlertLine(capped);
  EXPECT_EQ(DecoydTest::EcsViolationsOfLine(line), "") << line;
  EXPECT_NE(line.find("\"action\":\"alerts-capped\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"capped\":40"), std::string::npos) << line;

  // A new minute admits again.
  const auto later = start + AlertThrottle::kCapWindow + 1ms;
  EXPECT_TRUE(throttle.Admit(TouchBy(1000, "/usr/bin/cat", 5000), later)) << flood.what;
}

INSTANTIATE_TEST_SUITE_P(
    Floods, AlertCap,
    testing::Values(Flood{"one user, many programs", true, false, CapKind::kUser},
                    Flood{"many users, one program", false, true, CapKind::kExecutable},
                    Flood{"one user, one program", true, true, CapKind::kUser}),
    [](const testing::TestParamInfo<Flood>& param) {
      return std::string(param.param.sameUser ? "OneUser" : "ManyUsers") +
             (param.param.sameExecutable ? "OneProgram" : "ManyPrograms");
    });

TEST(AlertCapOff, ZeroAdmitsEveryAlertAndFlushSaysWhatWasWithheld) {
  AlertThrottle uncapped(0ms, 65536, 0);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(uncapped.Admit(TouchBy(1000, "/usr/bin/cat", 1000 + i), {}));
  }
  AlertThrottle capped(0ms, 65536, 2);
  int admitted = 0;
  for (int i = 0; i < 5; ++i) admitted += capped.Admit(TouchBy(1000, "/usr/bin/cat", 1000 + i), {});
  EXPECT_EQ(admitted, 2);
  std::vector<Alert> emitted;
  capped.Flush(std::chrono::system_clock::now(),
               [&](const Alert& alert) { emitted.push_back(alert); });
  ASSERT_EQ(emitted.size(), 1u) << "shutdown says what the cap withheld";
  EXPECT_EQ(emitted[0].count, 3u);
}

}  // namespace
}  // namespace Decoyd
