// decoyd's own file writes failing: the alert file, a file replaced whole
// (the installed rules), the instance lock. Each failure is said, costs no
// alert that standard output does not still carry, and leaves nothing half
// written. The fault switch is armed in decoyd through QMT_FAULTS.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/decoyd/decoyd_process.h"

namespace DecoydTest {
namespace {

// Arms `faults` ("point=nth,...") in the decoyd processes the test starts.
class ArmedFaults {
 public:
  explicit ArmedFaults(const std::string& faults) { setenv("QMT_FAULTS", faults.c_str(), 1); }
  ~ArmedFaults() { unsetenv("QMT_FAULTS"); }
  ArmedFaults(const ArmedFaults&) = delete;
  ArmedFaults& operator=(const ArmedFaults&) = delete;
};

size_t LinesIn(const std::string& path) {
  std::ifstream in(path);
  size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

TEST(HostFaults, AFailedAppendToTheAlertFileIsSaidAndTheNextAlertsStillLand) {
  Sandbox sandbox;
  const std::string alerts = sandbox.Root() + "/alerts.json";
  std::vector<std::string> arguments = sandbox.RunArguments("inotify", sandbox.WriteRules());
  arguments.insert(arguments.end(), {"--window", "0", "--alert-file", alerts});
  const ArmedFaults armed("host-append=1");
  Daemon daemon(arguments);
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  const std::vector<std::string> decoys = sandbox.DecoysInDocuments();
  ASSERT_FALSE(decoys.empty());
  for (int touch = 0; touch < 3; ++touch) {
    const int file = open(decoys.front().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    close(file);
    ASSERT_TRUE(daemon.NextAlert(5s).has_value()) << "touch " << touch;
  }
  EXPECT_EQ(daemon.Terminate(), 0);
  EXPECT_NE(daemon.StandardError().find("cannot append alerts to " + alerts), std::string::npos)
      << daemon.StandardError();
  // The first batch is the one that failed; the later touches are in the file.
  EXPECT_GE(LinesIn(alerts), 1u);
  EXPECT_LT(LinesIn(alerts), 3u);
}

TEST(HostFaults, RulesThatCannotBeInstalledStopTheStartAndLeaveNoPartialFile) {
  Sandbox sandbox;
  const std::string rules = sandbox.WriteRules();
  const ArmedFaults armed("host-replace=1");
  const Finished run = RunToEnd(sandbox.RunArguments("inotify", rules), 20s);
  EXPECT_NE(run.exitStatus, 0) << run.standardError;
  EXPECT_NE(run.standardError.find("rules file"), std::string::npos) << run.standardError;
  EXPECT_NE(run.standardError.find("Input/output error"), std::string::npos) << run.standardError;
  EXPECT_TRUE(sandbox.DecoysInDocuments().empty());
  for (const auto& entry : std::filesystem::directory_iterator(sandbox.Drive())) {
    EXPECT_EQ(entry.path().filename().string().find(".decoyd-"), std::string::npos)
        << "a temporary file was left: " << entry.path();
  }
}

TEST(HostFaults, ALockThatCannotBeTakenStopsTheStartBeforeAnythingIsPlanted) {
  Sandbox sandbox;
  const ArmedFaults armed("host-lock=1");
  const Finished run = RunToEnd(sandbox.RunArguments("inotify", sandbox.WriteRules()), 20s);
  // Found before anything changed, as bad input is.
  EXPECT_EQ(run.exitStatus, 2) << run.standardError;
  EXPECT_NE(run.standardError.find("cannot open the lock file"), std::string::npos)
      << run.standardError;
  EXPECT_TRUE(sandbox.DecoysInDocuments().empty());
}

}  // namespace
}  // namespace DecoydTest
