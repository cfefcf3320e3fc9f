// --metrics-file: the Prometheus text format a node exporter's textfile
// collector reads, written at start, every 10 seconds and at exit, replaced
// whole with mode 0644. The format is checked here line by line and, where
// it is installed, by promtool.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "tests/decoyd/support/decoyd_process.h"

namespace DecoydTest {
namespace {

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The samples of a metrics text, by name with labels; fails the test on any
// line that breaks the format decoyd promises: HELP then TYPE before a
// metric's samples, names with the decoyd_ prefix, counters ending in
// _total, values that are numbers.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> samples;
  std::set<std::string> helped;
  std::map<std::string, std::string> types;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string first, second, third;
    words >> first >> second >> third;
    if (first == "#") {
      EXPECT_EQ(second == "HELP" || second == "TYPE", true) << line;
      EXPECT_EQ(third.rfind("decoyd_", 0), 0u) << line;
      if (second == "HELP") {
        EXPECT_TRUE(helped.insert(third).second) << "HELP twice: " << line;
      } else {
        EXPECT_TRUE(helped.count(third)) << "TYPE before HELP: " << line;
        std::string type;
        words.clear();
        std::istringstream(line.substr(line.find(third) + third.size())) >> type;
        types[third] = type;
        EXPECT_TRUE(type == "counter" || type == "gauge") << line;
        if (type == "counter") {
          EXPECT_TRUE(third.ends_with("_total")) << line;
        }
      }
      continue;
    }
    const std::string name = first.substr(0, first.find('{'));
    EXPECT_TRUE(types.count(name)) << "sample without TYPE: " << line;
    char* end = nullptr;
    const double value = std::strtod(second.c_str(), &end);
    EXPECT_TRUE(!second.empty() && *end == '\0') << "not a number: " << line;
    samples[first] = value;
  }
  return samples;
}

TEST(MetricsFile, FiguresAreWrittenInThePrometheusFormatAndAtExit) {
  Sandbox sandbox;
  const std::string metrics = sandbox.Root() + "/decoyd.prom";
  std::vector<std::string> arguments = sandbox.RunArguments("inotify", sandbox.WriteRules());
  arguments.insert(arguments.end(),
                   {"--window", "0", "--alert-cap", "0", "--metrics-file", metrics});
  Daemon daemon(arguments);
  ASSERT_TRUE(daemon.Ready()) << daemon.StandardError();
  const std::vector<std::string> decoys = sandbox.DecoysInDocuments();
  ASSERT_FALSE(decoys.empty());

  // Written at start, for a collector that reads before the first alert.
  const std::map<std::string, double> atStart = Samples(ReadText(metrics));
  EXPECT_EQ(atStart.at("decoyd_alerts_total"), 0);
  // The documents' decoys and the marker decoy.
  EXPECT_EQ(atStart.at("decoyd_decoys_planted"), static_cast<double>(decoys.size() + 1));
  EXPECT_GE(atStart.at("decoyd_folders_watched"), 2);

  // More alert lines than standard output's pipe holds while nobody reads
  // it, so that some wait in the queue, which the maximum depth must show.
  constexpr int kRounds = 1000;
  for (int round = 0; round < kRounds; ++round) {
    for (const std::string& decoy : decoys) std::ifstream(decoy).get();
  }
  const size_t alerts = daemon.AlertsWithin(10s).size();
  ASSERT_GE(alerts, decoys.size() * kRounds);
  ASSERT_EQ(daemon.Terminate(), 0) << daemon.StandardError();

  const std::string text = ReadText(metrics);
  const std::map<std::string, double> atExit = Samples(text);
  EXPECT_EQ(atExit.at("decoyd_alerts_total"), static_cast<double>(alerts)) << text;
  for (const char* name : {"decoyd_alerts_denied_total", "decoyd_touches_lost_total",
                           "decoyd_kernel_queue_overflows_total", "decoyd_lines_dropped_total",
                           "decoyd_alert_queue_depth", "decoyd_folders_unwatched"}) {
    EXPECT_EQ(atExit.at(name), 0) << name << "\n" << text;
  }
  EXPECT_GE(atExit.at("decoyd_alert_queue_depth_max"), 1) << text;
  struct stat status {};
  ASSERT_EQ(stat(metrics.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  // Nothing of the writing is left beside it.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(metrics).parent_path())) {
    entries += entry.path().filename().string().find("prom") != std::string::npos;
  }
  EXPECT_EQ(entries, 1u);

  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus): the format was "
                    "checked by this test alone";
  }
  const std::string check = "promtool check metrics < '" + metrics + "' 2>&1";
  FILE* pipe = popen(check.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string said;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) said += buffer;
  EXPECT_EQ(pclose(pipe), 0) << said;
  EXPECT_EQ(said, "") << "promtool's remarks:\n" << said;
}

}  // namespace
}  // namespace DecoydTest
