/*
 * Moves alert lines from callers to their destinations through a queue that one thread drains.
 * Write only queues; WriterLoop takes what waits, hands it to the journal or the descriptor, and
 * appends it to the alert file when one is open. AppendTo comes before Start, since the thread
 * uses `file` without a lock. Stop sets a deadline, which WaitWritable checks while a reader
 * stalls, and then joins the thread.
 */
#include "hosts/decoyd/alert_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hosts/decoyd/alert.h"

#include "hosts/decoyd/diagnostics.h"

namespace Decoyd {
namespace {

constexpr int kPollSliceMilliseconds = 50;

// The steady clock keeps a change of the system time from moving the deadline; a plain integer
// fits the atomic that Stop shares with the writer.
int64_t SteadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A descriptor for `descriptor` that never blocks: a pipe is opened again
// (a description of its own, so the flag does not change the one other
// processes share), a socket is written with MSG_DONTWAIT; files and
// terminals are used as they are. -1 when `descriptor` serves as it is.
int NonBlockingCopy(int descriptor) {
  struct stat status {};
  if (fstat(descriptor, &status) != 0 || !S_ISFIFO(status.st_mode)) return -1;
  return open(("/proc/self/fd/" + std::to_string(descriptor)).c_str(),
              O_WRONLY | O_NONBLOCK | O_CLOEXEC);
}

bool IsSocket(int descriptor) {
  struct stat status {};
  return fstat(descriptor, &status) == 0 && S_ISSOCK(status.st_mode);
}

}  // namespace

AlertOutput::AlertOutput(int outputDescriptor, size_t capacity)
    : borrowed(outputDescriptor), descriptor(outputDescriptor), queue(capacity) {}

AlertOutput::~AlertOutput() {
  // The writer may still be using both descriptors, so it is joined before they are closed. With a
  // limit of zero it gives up as soon as a write has to wait.
  Stop(std::chrono::milliseconds(0));
  if (file >= 0) close(file);
  if (ownsDescriptor) close(descriptor);
}

bool AlertOutput::AppendTo(const std::string& path, std::string& error) {
  file = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (file < 0) {
    error = "cannot open the alert file " + path + ": " + std::strerror(errno);
    return false;
  }
  // Set only on success, so that Reopen has no effect without an alert file.
  filePath = path;
  return true;
}

void AlertOutput::Start() {
  if (writer.joinable()) return;
  stopping.store(false);
  const int copy = NonBlockingCopy(borrowed);
  if (copy >= 0) {
    descriptor = copy;
    ownsDescriptor = true;
  }
  writer = std::thread([this] { WriterLoop(); });
}

void AlertOutput::Write(std::string line) {
  queue.TryPush(std::move(line));
}

void AlertOutput::Stop(std::chrono::milliseconds limit) {
  if (!writer.joinable()) return;
  // Stored before `stopping`: a writer that saw the flag first could read the initial 0 as a
  // deadline long past and give up at once.
  deadline.store(SteadyNow() + std::chrono::nanoseconds(limit).count());
  stopping.store(true);
  queue.Wake();
  writer.join();
}

bool AlertOutput::WaitWritable(int target) {
  for (;;) {
    // Checked once per slice, so a stalled reader can hold Stop about one slice past its limit:
    // with 120 ms, slices end near 50, 100 and 150 ms, and the check after the third gives up.
    if (stopping.load() && SteadyNow() >= deadline.load()) return false;
    pollfd polled{target, POLLOUT, 0};
    const int ready = poll(&polled, 1, kPollSliceMilliseconds);
    if (ready > 0) return (polled.revents & (POLLERR | POLLNVAL)) == 0;
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool AlertOutput::WriteAll(int target, const std::string& text) {
  const bool socket = IsSocket(target);
  size_t written = 0;
  while (written < text.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE. A short write only
    // moves the offset: when 4 of 10 bytes are taken, the next pass offers the other 6.
    const ssize_t step = socket ? send(target, text.data() + written, text.size() - written,
                                       MSG_DONTWAIT | MSG_NOSIGNAL)
                                : write(target, text.data() + written, text.size() - written);
    if (step > 0) {
      written += static_cast<size_t>(step);
      continue;
    }
    if (step < 0 && errno == EINTR) continue;
    if (step < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitWritable(target)) return false;
      continue;
    }
    Diagnose(Priority::kNotice, std::string("cannot write an alert: ") + std::strerror(errno));
    return false;
  }
  return true;
}

std::string AlertOutput::SendEachToJournal(const std::vector<std::string>& lines) {
  std::string refused;
  for (const std::string& line : lines) {
    if (!SentToJournal(line)) refused += line;
  }
  return refused;
}

void AlertOutput::WriterLoop() {
  std::vector<std::string> lines;
  for (;;) {
    // Once stopping, one more round takes every line queued before Stop.
    const bool lastRound = stopping.load();
    const uint64_t dropped = queue.TakeAll(lines);
    if (reopen.exchange(false) && !filePath.empty()) {
      const int fresh = open(filePath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
      if (fresh >= 0) {
        // The old file is closed only once the new one is open, so after a failed reopen lines
        // still go to the old one.
        if (file >= 0) close(file);
        file = fresh;
      } else {
        Diagnose(Priority::kNotice,
                 "cannot open the alert file " + filePath + " again: " + std::strerror(errno));
      }
    }
    if (dropped != 0) {
      lines.insert(lines.begin(), FormatLossLine(std::chrono::system_clock::now(),
                                                 Loss::kAlertsDropped, dropped, "output"));
    }
    // Whole lines, as many as are waiting, in one system call; to the
    // journal one entry each, and those it does not take to the descriptor.
    std::string batch;
    for (const std::string& line : lines) batch += line;
    const std::string printed = journal ? SendEachToJournal(lines) : batch;
    lines.clear();
    const bool written = printed.empty() || WriteAll(descriptor, printed);
    // Done before the check below, so the file is offered the batch even when the descriptor gave
    // up at the deadline. It gets the lines the journal took as well.
    if (file >= 0 && !batch.empty()) WriteAll(file, batch);
    if (!written && stopping.load()) return;
    if (lastRound) return;
    // Stop came after `lastRound` was read, so lines may have been queued since TakeAll: go round
    // once more instead of waiting.
    if (stopping.load()) continue;
    pollfd wake{queue.WakeDescriptor(), POLLIN, 0};
    poll(&wake, 1, -1);
  }
}

bool AlertOutput::SentToJournal(const std::string& line) {
  std::string error;
  const bool sent = journalSink.Send(line, error);
  // Only a change is reported: taken, refused, refused, taken gives two diagnostics.
  if (!sent && !journalRefuses) {
    Diagnose(Priority::kNotice, "cannot send alerts to the journal (" + error +
                                    "): they go to standard output until it takes them again");
  } else if (sent && journalRefuses) {
    Diagnose(Priority::kNotice, "the journal takes alerts again");
  }
  journalRefuses = !sent;
  return sent;
}

}  // namespace Decoyd
