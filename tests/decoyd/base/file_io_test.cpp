// The one way decoyd reads files and links: bounded, never waiting on what
// is not a regular file, and saying why it refused.
#include "hosts/decoyd/base/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_folder.h"

namespace {

// Runs decoyd's file helpers against real files, links, folders and pipes, which each test makes
// for itself in a temporary folder that the fixture owns. The reading tests ask for the largest
// size that must pass or the exact reason for a refusal. The writing test fills a pipe until the
// kernel takes no more. Where a test opens descriptors itself, it closes them itself.
class FileIoTest : public ::testing::Test {
 protected:
  std::string Make(const std::string& name, const std::string& text) {
    const std::string path = folder.Path() / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  TestSupport::TempFolder folder{"file-io"};
};

TEST_F(FileIoTest, ReadsARegularFileWholeUpToItsBound) {
  const std::string path = Make("small", std::string(100, 'x'));
  std::string text;
  std::string why;
  ASSERT_TRUE(Decoyd::ReadRegularFile(AT_FDCWD, path, 0, 100, text, why)) << why;
  EXPECT_EQ(text, std::string(100, 'x'));
  // One byte below the file's 100, the same read is refused rather than cut short, and the reason
  // names the bound.
  EXPECT_FALSE(Decoyd::ReadRegularFile(AT_FDCWD, path, 0, 99, text, why));
  EXPECT_NE(why.find("larger than 99 bytes"), std::string::npos) << why;
}

TEST_F(FileIoTest, RefusesWhatIsNotARegularFileWithoutWaiting) {
  // Nothing writes to this fifo, so a plain blocking open for reading would hang the test here.
  const std::string fifo = folder.Path() / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = folder.Path() / "link";
  // The link leads to a regular file, so with O_NOFOLLOW the refusal can come from the link alone.
  std::filesystem::create_symlink(Make("target", "t"), link);
  struct Case {
    std::string path;
    int flags;
    std::string why;
  };
  const Case cases[] = {
      {fifo, 0, "it is not a regular file"},
      {folder.Path().string(), 0, "it is a folder"},
      {link, O_NOFOLLOW, "Too many levels of symbolic links"},
      {(folder.Path() / "absent").string(), 0, "No such file or directory"},
  };
  for (const Case& entry : cases) {
    std::string text;
    std::string why;
    EXPECT_FALSE(Decoyd::ReadRegularFile(AT_FDCWD, entry.path, entry.flags, 1024, text, why))
        << entry.path;
    EXPECT_EQ(why, entry.why) << entry.path;
  }
}

TEST_F(FileIoTest, ReadAllStopsAtItsBound) {
  const std::string path = Make("big", std::string(20000, 'y'));
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);
  std::string text;
  // Unlike ReadRegularFile, reaching the bound counts as success here: 12345 of the 20000 bytes
  // are returned.
  EXPECT_TRUE(Decoyd::ReadAll(descriptor, 12345, text));
  EXPECT_EQ(text.size(), 12345u);
  close(descriptor);
}

TEST_F(FileIoTest, WriteAllSaysHowMuchAFullPipeTook) {
  int pipeEnds[2];
  ASSERT_EQ(pipe2(pipeEnds, O_NONBLOCK | O_CLOEXEC), 0);
  const size_t capacity = static_cast<size_t>(fcntl(pipeEnds[1], F_GETPIPE_SZ));
  // The text is 4096 bytes more than the pipe holds and nobody reads, so the non-blocking write
  // must stop at exactly the capacity.
  const std::string text(capacity + 4096, 'z');
  EXPECT_EQ(Decoyd::WriteAll(pipeEnds[1], text), capacity);
  EXPECT_EQ(errno, EAGAIN);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
}

TEST_F(FileIoTest, ReadLinkReadsTargetsLongerThanItsFirstBuffer) {
  // The target is 1 + 1000 + 1 + 900 = 1902 bytes. symlink stores it unresolved, so nothing has to
  // exist there.
  const std::string target = "/" + std::string(1000, 'a') + "/" + std::string(900, 'b');
  const std::string link = folder.Path() / "long";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(Decoyd::ReadLink(AT_FDCWD, link), target);
  EXPECT_EQ(Decoyd::ReadLink(AT_FDCWD, Make("plain", "p")), "");
}

}  // namespace
