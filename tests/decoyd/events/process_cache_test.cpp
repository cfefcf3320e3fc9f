// The per-identity record of processes: its bounds and order of eviction,
// and identities that tell an exec and another process apart.
#include "hosts/decoyd/events/process_cache.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace Decoyd {
namespace {

// Equal numbers give equal identities, so a test can build the same key again to look a record up.
// Different numbers differ in pid and pidfd inode and share the executable inode, as processes of
// one program do.
ProcessIdentity IdentityNumber(int number) {
  ProcessIdentity identity;
  identity.pid = 100 + number;
  identity.pidfdInode = 1000 + static_cast<uint64_t>(number);
  identity.executableInode = 7;
  return identity;
}

// With argumentBytes the record carries one argument of that length, which lets a test set how
// much a record weighs; with 0 it has no arguments.
ProcessRecord RecordWith(const std::string& executable, size_t argumentBytes = 0) {
  ProcessRecord record;
  record.executable = executable;
  if (argumentBytes > 0) record.details.args.push_back(std::string(argumentBytes, 'a'));
  return record;
}

TEST(ProcessCache, FindsWhatItKeptAndEvictsTheLeastRecentlyUsed) {
  // Room for three records. The byte bound of 1 MiB is far above what these small records need, so
  // the count alone decides evictions here.
  ProcessCache cache(3, 1 << 20, 0);
  for (int i = 0; i < 3; ++i)
    cache.Keep(IdentityNumber(i), RecordWith("/bin/p" + std::to_string(i)));
  ASSERT_NE(cache.Find(IdentityNumber(0)), nullptr);  // now the most recently used
  // After the lookup the order from least recently used is 1, 2, 0, so a fourth record must push
  // out 1. Were lookups not counted as use, 0 would go instead.
  cache.Keep(IdentityNumber(3), RecordWith("/bin/p3"));
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_EQ(cache.Find(IdentityNumber(1)), nullptr) << "the least recently used goes first";
  const struct {
    int number;
    const char* executable;
  } kept[] = {{0, "/bin/p0"}, {2, "/bin/p2"}, {3, "/bin/p3"}};
  for (const auto& entry : kept) {
    const ProcessRecord* found = cache.Find(IdentityNumber(entry.number));
    ASSERT_NE(found, nullptr) << entry.number;
    EXPECT_EQ(found->executable, entry.executable);
  }
}

TEST(ProcessCache, ABoundOnBytesHoldsWhateverTheArguments) {
  // 200 records stay below the count bound of 1000, so only bytes can evict. 64 KiB holds at most
  // sixteen arguments of 4096 bytes, hence a size under 20.
  ProcessCache cache(1000, 64 * 1024, 0);
  for (int i = 0; i < 200; ++i) cache.Keep(IdentityNumber(i), RecordWith("/bin/x", 4096));
  EXPECT_LE(cache.Bytes(), 64u * 1024);
  EXPECT_LT(cache.Size(), 20u);
  EXPECT_NE(cache.Find(IdentityNumber(199)), nullptr) << "the newest stays";
}

TEST(ProcessCache, KeepingAgainReplacesTheRecord) {
  ProcessCache cache(4, 1 << 20, 0);
  cache.Keep(IdentityNumber(1), RecordWith("/bin/old"));
  cache.Keep(IdentityNumber(1), RecordWith("/bin/new"));
  EXPECT_EQ(cache.Size(), 1u);
  ASSERT_NE(cache.Find(IdentityNumber(1)), nullptr);
  EXPECT_EQ(cache.Find(IdentityNumber(1))->executable, "/bin/new");
}

TEST(ProcessCache, KeepsABoundedNumberOfFoldersTheLeastRecentlyUsedClosedFirst) {
  ProcessCache cache(4, 1 << 20, 2);
  // Each call opens the folder of the test's own process, which is sure to exist; the keys 1, 2
  // and 3 are merely made-up inode numbers.
  const auto own = [] { return std::make_shared<const ProcessFolder>(getpid()); };
  cache.KeepFolder(1, own());
  cache.KeepFolder(2, own());
  ASSERT_NE(cache.FolderOf(1), nullptr);  // now the most recently used
  cache.KeepFolder(3, own());
  EXPECT_EQ(cache.Folders(), 2u);
  EXPECT_EQ(cache.FolderOf(2), nullptr) << "the least recently used is closed first";
  EXPECT_NE(cache.FolderOf(1), nullptr);
  EXPECT_NE(cache.FolderOf(3), nullptr);
  cache.ForgetFolder(3);
  EXPECT_EQ(cache.FolderOf(3), nullptr);
  // Nothing names a process without a pidfd inode, and a folder that did not
  // open names none.
  cache.KeepFolder(0, own());
  // Pid 0 has no folder in /proc, so this one is not open and must not be kept.
  cache.KeepFolder(4, std::make_shared<const ProcessFolder>(0));
  EXPECT_EQ(cache.FolderOf(0), nullptr);
  EXPECT_EQ(cache.FolderOf(4), nullptr);
  // Folder 1 alone is left once 3 is forgotten: the two refused folders neither count nor push it
  // out.
  EXPECT_EQ(cache.Folders(), 1u);
}

// A child that waits for a byte on a pipe and then execs `program`.
struct Child {
  pid_t pid = -1;
  int pidfd = -1;
  // The pipe's writing end. One byte sent here lets the child go on to its exec.
  int go = -1;
};

// Holding the child before its exec lets a test learn the identity of one pid on both sides of the
// exec. If the pipe, fork or pidfd fails, pidfd stays or becomes -1, which the caller checks. The
// caller must kill and reap the child and close both descriptors.
Child StartChild(const char* program) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  Child child;
  child.pid = fork();
  if (child.pid == 0) {
    // While the child held its own copy of the writing end, its read could not see the pipe end.
    close(fds[1]);
    char byte;
    if (read(fds[0], &byte, 1) == 1) execl(program, program, "30", static_cast<char*>(nullptr));
    // Reached when no byte came or the exec failed. _exit leaves without running the exit handlers
    // or flushing the streams copied from the test process.
    _exit(0);
  }
  close(fds[0]);
  child.go = fds[1];
  child.pidfd = static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0));
  return child;
}

// Opens the process's folder anew at each call, in contrast to the folder the test keeps open
// across the exec.
bool LearnIdentity(const Child& child, ProcessIdentity& identity) {
  return LearnIdentity(ProcessFolder(child.pid), PidfdInode(child.pidfd), identity);
}

TEST(ProcessIdentity, AnExecOrAnotherProcessIsAnotherIdentity) {
  Child first = StartChild("/bin/sleep");
  Child second = StartChild("/bin/sleep");
  ASSERT_GT(first.pidfd, 0);
  ASSERT_GT(second.pidfd, 0);
  // Opened before the exec, as the folder kept for a process's later touches.
  const ProcessFolder kept(first.pid);
  ProcessIdentity before;
  ProcessIdentity again;
  ProcessIdentity other;
  ProcessIdentity inKept;
  ASSERT_TRUE(LearnIdentity(first, before));
  ASSERT_TRUE(LearnIdentity(first, again));
  ASSERT_TRUE(LearnIdentity(second, other));
  ASSERT_TRUE(LearnIdentity(kept, PidfdInode(first.pidfd), inKept));
  EXPECT_EQ(inKept, before) << "the kept folder names the same process image";
  EXPECT_EQ(before, again) << "one process image, one identity";
  // Both children still wait on their pipes, so both run the test's own program; only the process
  // itself can tell them apart.
  EXPECT_FALSE(before == other) << "two processes of one program";

  ASSERT_EQ(write(first.go, "x", 1), 1);
  ProcessIdentity afterExec;
  // The exec happens some time after the byte is written, so wait for it up to 200 times 10 ms,
  // two seconds. Either path may show, as /bin can be a link to /usr/bin.
  for (int i = 0; i < 200; ++i) {
    if (ProcessFolder(first.pid).Executable() == "/usr/bin/sleep" ||
        ProcessFolder(first.pid).Executable() == "/bin/sleep") {
      break;
    }
    usleep(10000);
  }
  ASSERT_TRUE(LearnIdentity(first, afterExec));
  EXPECT_FALSE(afterExec == before) << "an exec is a new identity";
  // An exec keeps the process, and so its pidfd inode; the change of identity has to come from the
  // rest of it.
  EXPECT_EQ(afterExec.pidfdInode, before.pidfdInode);
  ProcessIdentity afterExecInKept;
  ASSERT_TRUE(LearnIdentity(kept, PidfdInode(first.pidfd), afterExecInKept));
  EXPECT_EQ(afterExecInKept, afterExec) << "a folder kept from before the exec sees the exec";

  for (Child* child : {&first, &second}) {
    kill(child->pid, SIGKILL);
    // A killed process keeps its folder in /proc as a zombie until it is reaped, so the checks
    // below need this wait first.
    waitpid(child->pid, nullptr, 0);
    // Its folder is gone with it: nothing more is learnt of it.
    ProcessIdentity ended;
    EXPECT_FALSE(LearnIdentity(*child, ended));
    // The pidfd is still open and keeps meaning the ended process, even if its pid is given to
    // another.
    EXPECT_FALSE(ProcessLives(child->pidfd));
    if (child == &first) {
      EXPECT_FALSE(LearnIdentity(kept, PidfdInode(first.pidfd), ended))
          << "a kept folder learns nothing once its process has ended";
    }
    close(child->pidfd);
    close(child->go);
  }
}

}  // namespace
}  // namespace Decoyd
