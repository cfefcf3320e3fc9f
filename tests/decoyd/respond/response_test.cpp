// The response acting on real child processes: stop and resume, kill,
// freeze, and the processes it never acts on.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "hosts/decoyd/respond/response.h"
#include "tests/decoyd/support/sleeper.h"

namespace Decoyd {
namespace {

using namespace std::chrono_literals;

TEST(Responder, StopsAProcessOnceAndResumeLetsItGoOn) {
  Sleeper sleeper;
  Responder responder(ResponseAction::kStop);
  const ResponseResult first = responder.Respond(sleeper.Pid());
  EXPECT_EQ(first.action, ResponseAction::kStop);
  EXPECT_TRUE(first.done) << first.detail;
  EXPECT_FALSE(first.earlier);
  EXPECT_EQ(first.detail, "stopped pid " + std::to_string(sleeper.Pid()));
  EXPECT_EQ(sleeper.StateAfter('T'), 'T');

  const ResumeResult resumed = Resume(sleeper.Pid());
  EXPECT_TRUE(resumed.done) << resumed.detail;
  EXPECT_EQ(sleeper.StateAfter('S'), 'S');

  // Its next touch gets the first record: a resumed process goes on.
  const ResponseResult second = responder.Respond(sleeper.Pid());
  EXPECT_TRUE(second.earlier);
  EXPECT_TRUE(second.done);
  EXPECT_EQ(sleeper.StateAfter('T', 100ms), 'S');

  const ResumeResult nothing = Resume(sleeper.Pid());
  EXPECT_FALSE(nothing.done);
  EXPECT_NE(nothing.detail.find("neither stopped nor"), std::string::npos) << nothing.detail;
}

TEST(Responder, KillsAndKeepsTheRecordAfterTheProcessIsGone) {
  Sleeper sleeper;
  const pid_t pid = sleeper.Pid();
  Responder responder(ResponseAction::kKill);
  const ResponseResult result = responder.Respond(pid);
  EXPECT_TRUE(result.done) << result.detail;
  EXPECT_EQ(result.action, ResponseAction::kKill);
  EXPECT_TRUE(sleeper.Killed());
  const ResponseResult later = responder.Respond(pid);
  EXPECT_TRUE(later.earlier) << later.detail;
  EXPECT_EQ(later.action, ResponseAction::kKill);
}

TEST(Responder, NeverActsOnInitItselfOrItsParentAndSaysWhenTheProcessIsUnknown) {
  Responder responder(ResponseAction::kKill);
  for (const pid_t pid : {pid_t{1}, getpid(), getppid()}) {
    const ResponseResult result = responder.Respond(pid);
    EXPECT_EQ(result.action, ResponseAction::kNone) << pid;
    EXPECT_FALSE(result.done) << pid;
    EXPECT_NE(result.detail.find("never acts on"), std::string::npos) << result.detail;
  }
  const ResponseResult unknown = responder.Respond(0);
  EXPECT_TRUE(unknown.processUnknown);
  EXPECT_FALSE(unknown.done);
  EXPECT_EQ(unknown.action, ResponseAction::kKill);

  pid_t ended = fork();
  if (ended == 0) _exit(0);
  waitpid(ended, nullptr, 0);
  const ResponseResult gone = responder.Respond(ended);
  EXPECT_FALSE(gone.done);
  EXPECT_NE(gone.detail.find("has ended"), std::string::npos) << gone.detail;
}

TEST(Responder, FreezeOfACgroupThatHoldsTheCallerStopsTheProcessAlone) {
  // The child shares this process's cgroup: freezing it would freeze the
  // responder too.
  Sleeper sleeper;
  Responder responder(ResponseAction::kFreeze);
  const ResponseResult result = responder.Respond(sleeper.Pid());
  EXPECT_EQ(result.action, ResponseAction::kStop);
  EXPECT_TRUE(result.done) << result.detail;
  EXPECT_NE(result.detail.find(" alone (not its cgroup: "), std::string::npos) << result.detail;
  EXPECT_EQ(sleeper.StateAfter('T'), 'T');
}

}  // namespace
}  // namespace Decoyd
