// The alert writer and log rotation: a burst of lines while the alert file
// is renamed or removed under it, with no signal. Every line must be in the
// old file or the new one, in order, none lost; and the old file may hold
// only lines queued before it was moved. Batches written in place: on a
// descriptor that cannot block they are there when Write returns, and
// batches from several threads, in place or queued behind a slow reader,
// all arrive once, each thread's in order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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

// Where lines go: the read end (or the file itself), and the descriptor
// the output writes to.
struct Destination {
  int readEnd = -1;
  int writeEnd = -1;
};

enum class Kind { kPipe, kSocket, kRegularFile };

Destination Make(Kind kind, const std::string& filePath) {
  int ends[2] = {-1, -1};
  switch (kind) {
    case Kind::kPipe:
      if (pipe2(ends, O_CLOEXEC) != 0) return {};
      return {ends[0], ends[1]};
    case Kind::kSocket:
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {};
      return {ends[0], ends[1]};
    case Kind::kRegularFile: {
      const int file = open(filePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      return {file, file};
    }
  }
  return {};
}

// What the read end holds now, without waiting.
std::string ReadyText(const Destination& destination, Kind kind) {
  if (kind == Kind::kRegularFile) return ReadDescriptor(destination.readEnd);
  std::string text;
  char chunk[4096];
  pollfd ready{destination.readEnd, POLLIN, 0};
  while (poll(&ready, 1, 0) > 0) {
    const ssize_t got = read(destination.readEnd, chunk, sizeof chunk);
    if (got <= 0) break;
    text.append(chunk, static_cast<size_t>(got));
  }
  return text;
}

TEST(AlertOutputInPlace, ABatchIsWrittenBeforeWriteReturnsWhereNothingCanBlock) {
  TestSupport::TempFolder folder("decoyd-in-place");
  const struct {
    Kind kind;
    const char* name;
  } cases[] = {{Kind::kPipe, "pipe"}, {Kind::kSocket, "socket"}, {Kind::kRegularFile, "file"}};
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    const Destination destination = Make(each.kind, folder.File("out").string());
    ASSERT_GE(destination.writeEnd, 0);
    const std::string alertFile = folder.File(std::string("alerts-") + each.name).string();
    {
      AlertOutput output(destination.writeEnd);
      std::string error;
      ASSERT_TRUE(output.AppendTo(alertFile, error)) << error;
      output.Start();
      std::vector<std::string> lines = {"first\n", "second\n"};
      output.Write(lines);
      EXPECT_TRUE(lines.empty());
      // No time for a writer thread: the lines are already there.
      EXPECT_EQ(ReadyText(destination, each.kind), "first\nsecond\n");
      std::ifstream appended(alertFile);
      std::stringstream text;
      text << appended.rdbuf();
      EXPECT_EQ(text.str(), "first\nsecond\n");
      output.Stop(1s);
    }
    close(destination.readEnd);
    if (destination.writeEnd != destination.readEnd) close(destination.writeEnd);
  }
}

TEST(AlertOutputInPlace, BatchesFromThreadsBehindASlowReaderArriveOnceInOrder) {
  constexpr int kThreads = 3;
  constexpr long kBatches = 3000;
  constexpr long kPerBatch = 4;
  TestSupport::TempFolder folder("decoyd-in-place");
  const std::string alertFile = folder.File("alerts.json").string();
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  std::string piped;
  {
    AlertOutput output(ends[1], kThreads * kBatches * kPerBatch);
    std::string error;
    ASSERT_TRUE(output.AppendTo(alertFile, error)) << error;
    output.Start();
    std::atomic<bool> done{false};
    // A reader that stalls now and then, so that the pipe fills and lines
    // wait for the writer while others are written in place.
    std::thread reader([&] {
      char chunk[1024];
      for (int round = 0;; ++round) {
        if (round % 64 == 0) std::this_thread::sleep_for(2ms);
        pollfd ready{ends[0], POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0) {
          if (done.load()) return;
          continue;
        }
        const ssize_t got = read(ends[0], chunk, sizeof chunk);
        if (got <= 0) return;
        piped.append(chunk, static_cast<size_t>(got));
      }
    });
    std::vector<std::thread> writers;
    for (int thread = 0; thread < kThreads; ++thread) {
      writers.emplace_back([&output, thread] {
        for (long batch = 0; batch < kBatches; ++batch) {
          std::vector<std::string> lines;
          for (long n = 0; n < kPerBatch; ++n) {
            lines.push_back(std::to_string(thread) + " " + std::to_string(batch * kPerBatch + n) +
                            "\n");
          }
          output.Write(lines);
        }
      });
    }
    for (std::thread& writer : writers) writer.join();
    output.Stop(10s);
    done.store(true);
    reader.join();
  }
  close(ends[0]);
  close(ends[1]);
  std::ifstream appended(alertFile);
  std::stringstream fileText;
  fileText << appended.rdbuf();
  const std::string appendedText = fileText.str();
  for (const std::string* text : {&std::as_const(piped), &appendedText}) {
    std::vector<long> next(kThreads, 0);
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      int thread = 0;
      long n = 0;
      ASSERT_EQ(std::sscanf(line.c_str(), "%d %ld", &thread, &n), 2) << line;
      ASSERT_TRUE(thread >= 0 && thread < kThreads) << line;
      ASSERT_EQ(n, next[static_cast<size_t>(thread)]) << "lost, doubled or out of order: " << line;
      ++next[static_cast<size_t>(thread)];
    }
    for (long count : next) EXPECT_EQ(count, kBatches * kPerBatch);
  }
}

}  // namespace
}  // namespace Decoyd
