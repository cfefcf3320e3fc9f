/*
 * Runs a walk that scrambles files in a child process and carries its progress back to the parent.
 * Start forks the child and keeps the read end of a pipe and a descriptor for the child's end. The
 * child writes one line per finished file; TakeReports gathers what is waiting, and Collect reads
 * the rest, reaps the child and splits the text into paths. Collect waits for the walk to end, so
 * a caller that wants it cut short must call Kill first.
 */
#include "hosts/decoyd/demo/ransomware_simulator.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

#include "hosts/decoyd/base/file_io.h"

namespace Decoyd {
namespace {

// Bytes are scrambled in place with this mask; the content is what a
// ransomware would replace, nothing more.
constexpr unsigned char kScramble = 0x5A;

bool Rewrite(const std::string& path) {
  std::string bytes;
  {
    const Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.Valid() || !ReadAll(file.Get(), SIZE_MAX, bytes)) return false;
  }
  // XOR keeps the length and undoes itself: 0x41 becomes 0x1B, and a second pass gives 0x41 again.
  for (char& byte : bytes) byte = static_cast<char>(byte ^ kScramble);
  // No O_TRUNC: the new bytes are as many as the old ones and cover them, and the file keeps its
  // inode.
  const Descriptor file(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return file.Valid() && WriteAll(file.Get(), bytes) == bytes.size();
}

void Report(int progress, const std::string& path) {
  const std::string line = path + "\n";
  // One line is well below PIPE_BUF, so it arrives whole.
  if (write(progress, line.data(), line.size()) < 0) _exit(3);
}

void Walk(const std::string& folder, WalkOrder order, int progress) {
  std::vector<std::string> names;
  // The names are gathered and the listing closed before any file is touched, so rewriting does
  // not disturb the listing and deep trees do not hold a directory open per level.
  if (DIR* listing = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(listing)) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    closedir(listing);
  }
  if (order != WalkOrder::kNative) {
    const bool reverse = order == WalkOrder::kReverse;
    std::sort(names.begin(), names.end(), [reverse](const std::string& a, const std::string& b) {
      // Ignoring case puts alpha before Beta, where plain byte order would put Beta first.
      const int compared = strcasecmp(a.c_str(), b.c_str());
      return reverse ? compared > 0 : compared < 0;
    });
  }
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    std::error_code code;
    // Links are not followed: a link is neither a directory nor a regular file here, so the walk
    // cannot leave the tree or circle through one.
    const auto status = std::filesystem::symlink_status(path, code);
    if (code) continue;
    if (std::filesystem::is_directory(status)) {
      Walk(path, order, progress);
    } else if (std::filesystem::is_regular_file(status) && Rewrite(path)) {
      // Sent after the rewrite succeeded, so a file the walk was stopped on is not reported.
      Report(progress, path);
    }
  }
}

}  // namespace

void WalkAndRewrite(const std::string& root, WalkOrder order, int progress) {
  Walk(root, order, progress);
}

RansomwareSimulator::~RansomwareSimulator() {
  if (child > 0) {
    // Must come before Collect, which would otherwise wait for the whole walk, or forever on a
    // stopped child.
    Kill();
    Collect();
  }
}

bool RansomwareSimulator::Start(const std::string& root, WalkOrder order, std::string& error) {
  int pipeEnds[2];
  if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
    error = std::string("cannot create a pipe: ") + std::strerror(errno);
    return false;
  }
  Descriptor readEnd(pipeEnds[0]);
  Descriptor writeEnd(pipeEnds[1]);
  child = fork();
  if (child < 0) {
    error = std::string("cannot start the simulated ransomware: ") + std::strerror(errno);
    return false;
  }
  if (child == 0) {
    sigset_t none;
    sigemptyset(&none);
    // fork copies the parent's signal mask; a signal blocked there could not stop the walk either.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    readEnd.Reset();
    Walk(root, order, writeEnd.Get());
    _exit(0);
  }
  // While the parent held this end open, Collect's read would never meet the end of the pipe.
  writeEnd.Reset();
  progress = std::move(readEnd);
  exitDescriptor.Reset(static_cast<int>(syscall(SYS_pidfd_open, child, 0)));
  if (!exitDescriptor.Valid()) {
    error = std::string("cannot watch the simulated ransomware: ") + std::strerror(errno);
    // `child` stays set, so the destructor still reaps it.
    Kill();
    return false;
  }
  return true;
}

void RansomwareSimulator::Kill() {
  if (child > 0) kill(child, SIGKILL);
}

bool RansomwareSimulator::AwaitStopped(int limit) {
  if (child <= 0) return false;
  siginfo_t info{};
  // WNOWAIT: an ended child stays to be reaped by Collect.
  pollfd ended{exitDescriptor.Get(), POLLIN, 0};
  // Checks every 5 ms, and at least once when `limit` is 0. The poll below serves as the pause and
  // also notices the child's end.
  for (int waited = 0; waited <= limit; waited += 5) {
    // With WNOHANG, waitid also answers 0 when nothing has happened; the pid left at 0 tells the
    // two apart.
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(child), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == child && info.si_code == CLD_STOPPED) {
      return true;
    }
    if (poll(&ended, 1, 5) > 0) return false;
  }
  return false;
}

void RansomwareSimulator::TakeReports() {
  pollfd ready{progress.Get(), POLLIN, 0};
  char buffer[4096];
  // The zero timeout keeps the read from blocking. A chunk may end in the middle of a line, so
  // splitting is left to Collect.
  while (progress.Valid() && poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0) {
    const ssize_t length = read(progress.Get(), buffer, sizeof buffer);
    if (length <= 0) return;
    reports.append(buffer, static_cast<size_t>(length));
  }
}

std::vector<RansomwareSimulator::Rewritten> RansomwareSimulator::Collect() {
  std::vector<Rewritten> files;
  if (child <= 0) return files;
  std::string text = std::move(reports);
  reports.clear();
  char buffer[4096];
  // Reads to the end of the pipe before waitpid, because a child blocked on a full pipe would
  // never exit.
  for (;;) {
    const ssize_t length = read(progress.Get(), buffer, sizeof buffer);
    if (length < 0 && errno == EINTR) continue;
    if (length <= 0) break;
    text.append(buffer, static_cast<size_t>(length));
  }
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  // Makes a later Kill, Collect or destructor do nothing.
  child = -1;
  size_t start = 0;
  // Text "a\nb\nc" gives a and b; a tail without its newline is dropped.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    files.push_back({text.substr(start, end - start)});
  }
  return files;
}

}  // namespace Decoyd
