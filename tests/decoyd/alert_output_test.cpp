// The alert writer and log rotation: a burst of lines while the alert file
// is renamed or removed under it, with no signal. Every line must be in the
// old file or the new one, in order, none lost; and the old file may hold
// only lines queued before it was moved.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hosts/decoyd/alerts/alert_output.h"
#include "tests/support/temp_folder.h"

namespace Decoyd {
namespace {

using namespace std::chrono_literals;

std::vector<long> NumbersIn(const std::string& text) {
  std::vector<long> numbers;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) numbers.push_back(std::stol(line));
  return numbers;
}

std::string ReadDescriptor(int descriptor) {
  std::string text;
  char chunk[65536];
  for (off_t at = 0;;) {
    const ssize_t got = pread(descriptor, chunk, sizeof chunk, at);
    if (got <= 0) break;
    text.append(chunk, static_cast<size_t>(got));
    at += got;
  }
  return text;
}

enum class Rotation { kRename, kRemove };

class AlertFileRotation : public testing::TestWithParam<Rotation> {};

TEST_P(AlertFileRotation, ABurstDuringTheMoveLosesAndMisdirectsNoLine) {
  constexpr long kLines = 200000;
  TestSupport::TempFolder folder("decoyd-rotation");
  const std::string path = folder.File("alerts.json").string();
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  AlertOutput output(devNull, kLines + 16);
  std::string error;
  ASSERT_TRUE(output.AppendTo(path, error)) << error;
  output.Start();

  std::atomic<long> queued{0};
  std::atomic<bool> moved{false};
  std::thread burst([&] {
    for (long n = 0; n < kLines; ++n) {
      // Half of the burst comes after the move, however slowly a loaded
      // machine lets the writer reach it.
      while (n == kLines / 2 && !moved.load()) std::this_thread::yield();
      output.Write(std::to_string(n) + "\n");
      queued.store(n + 1);
    }
  });
  // Move the file once the writer is well into it.
  struct stat status {};
  while (stat(path.c_str(), &status) == 0 && status.st_size < 100000) std::this_thread::yield();
  const int old = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old, 0);
  if (GetParam() == Rotation::kRename) {
    ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
  } else {
    ASSERT_EQ(unlink(path.c_str()), 0);
  }
  // Every line from this number on was queued after the move.
  const long queuedAtMove = queued.load();
  moved.store(true);
  burst.join();
  output.Stop(10s);
  close(devNull);

  const std::vector<long> before = NumbersIn(ReadDescriptor(old));
  close(old);
  std::ifstream fresh(path);
  ASSERT_TRUE(fresh) << "no new alert file was made at " << path;
  std::stringstream text;
  text << fresh.rdbuf();
  const std::vector<long> after = NumbersIn(text.str());

  ASSERT_FALSE(before.empty());
  ASSERT_LT(queuedAtMove, kLines) << "the burst ended before the move: nothing was tried";
  ASSERT_FALSE(after.empty());
  EXPECT_LE(before.back(), queuedAtMove) << "the old file took lines queued after the move";
  std::vector<long> all = before;
  all.insert(all.end(), after.begin(), after.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kLines)) << "lines lost or doubled";
  for (long n = 0; n < kLines; ++n) {
    ASSERT_EQ(all[static_cast<size_t>(n)], n) << "out of order or lost at " << n;
  }
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

INSTANTIATE_TEST_SUITE_P(Moves, AlertFileRotation,
                         testing::Values(Rotation::kRename, Rotation::kRemove),
                         [](const testing::TestParamInfo<Rotation>& param) {
                           return param.param == Rotation::kRename ? "Renamed" : "Removed";
                         });

}  // namespace
}  // namespace Decoyd
