// The inotify source through a replanting: of what happens between the
// planting marks, what the module's own removal and writing do is left
// out, and every other touch of a decoy, old or new, is reported, also of a
// new decoy renamed away before the new source watched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hosts/decoyd/events/event_source.h"
#include "tests/support/temp_folder.h"

namespace Decoyd {
namespace {

namespace fs = std::filesystem;

using Touches = std::vector<std::pair<std::string, FileOperation>>;

// Every touch handed over: the decoy's file name and the operation.
class Recorder final : public EventHandler {
 public:
  TouchDecision OnTouch(const FileEvent& event, bool /*asksPermission*/) override {
    touches.emplace_back(fs::path(event.path).filename().string(), event.operation);
    return TouchDecision::kAlert;
  }
  void OnOverflow() override { ++overflows; }
  void OnDrained() override {}

  Touches touches;
  int overflows = 0;
};

// What the module does to plant one decoy: create it, write it, close it.
void Plant(const std::string& path) {
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0) << path;
  const std::string bytes(8192, 'd');
  ASSERT_EQ(write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(file);
}

void OpenAndRead(const std::string& path) {
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0) << path;
  char byte = 0;
  ASSERT_EQ(read(file, &byte, 1), 1);
  close(file);
}

Touches Drained(EventSource& source) {
  Recorder recorder;
  source.Drain(source.Descriptors().front(), recorder);
  EXPECT_EQ(recorder.overflows, 0);
  return recorder.touches;
}

TEST(InotifyPlanting, OnlyWhatTheModuleDoesBetweenTheMarksIsLeftOut) {
  TestSupport::TempFolder scratch("decoyd-inotify");
  const std::string folder = scratch.Path().string();
  const auto at = [&folder](const char* name) { return folder + "/" + name; };
  for (const char* old : {"removed.txt", "kept.txt", "marker"}) std::ofstream(at(old)) << "old";
  DecoyTable before;
  for (const char* old : {"removed.txt", "kept.txt", "marker"}) {
    ASSERT_TRUE(before.Add(at(old), "C:\\x"));
  }
  std::string error;
  std::unique_ptr<EventSource> old = CreateInotifySource(error);
  ASSERT_TRUE(old) << error;
  std::vector<SkippedFolder> skipped;
  ASSERT_TRUE(old->Watch(before, skipped, error)) << error;
  std::unique_ptr<EventSource> fresh = CreateInotifySource(error);
  ASSERT_TRUE(fresh) << error;
  fresh->WatchNewFiles({folder});

  old->MarkPlanting(true);
  // The module removes two old decoys and plants three, one of them at an
  // old decoy's name...
  ASSERT_EQ(unlink(at("removed.txt").c_str()), 0);
  ASSERT_EQ(unlink(at("marker").c_str()), 0);
  for (const char* name : {"first.txt", "marker", "second.pdf"}) Plant(at(name));
  // ...while someone reads a decoy it planted, and writes an old one.
  OpenAndRead(at("first.txt"));
  std::ofstream(at("kept.txt"), std::ios::app) << "encrypted";
  old->MarkPlanting(false);
  fresh->MarkPlanting(false);
  // Before the new source watches, someone renames a new decoy away.
  ASSERT_EQ(rename(at("second.pdf").c_str(), at("second.pdf.moved").c_str()), 0);

  DecoyTable after;
  ASSERT_TRUE(after.Add(at("kept.txt"), "C:\\x"));
  ASSERT_TRUE(after.Add(at("first.txt"), "C:\\x"));
  ASSERT_TRUE(after.Add(at("marker"), "C:\\x"));
  ASSERT_TRUE(after.AddByName(at("second.pdf"), "C:\\x"));
  ASSERT_TRUE(fresh->Watch(after, skipped, error)) << error;

  // The old decoy written is the old source's to report; the new one's
  // writing is the module's, what follows it someone else's.
  EXPECT_EQ(Drained(*old), (Touches{{"kept.txt", FileOperation::kOpen},
                                    {"kept.txt", FileOperation::kWrite},
                                    {"kept.txt", FileOperation::kCloseWrite}}));
  EXPECT_EQ(Drained(*fresh), (Touches{{"first.txt", FileOperation::kOpen},
                                      {"first.txt", FileOperation::kRead},
                                      {"second.pdf", FileOperation::kRenameFrom}}));
}

}  // namespace
}  // namespace Decoyd
