#include "hosts/decoyd/alerts/alert_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "hosts/decoyd/alerts/alert.h"

#include "hosts/decoyd/base/diagnostics.h"
#include "hosts/decoyd/base/file_io.h"
#include "hosts/decoyd/base/host_fault.h"

namespace Decoyd {
namespace {

constexpr int kPollSliceMilliseconds = 50;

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

bool IsRegularFile(int descriptor) {
  struct stat status {};
  return fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
}

bool IsSocket(int descriptor) {
  struct stat status {};
  return fstat(descriptor, &status) == 0 && S_ISSOCK(status.st_mode);
}

}  // namespace

AlertOutput::AlertOutput(int outputDescriptor, size_t maxWaiting)
    : borrowed(outputDescriptor),
      descriptor(outputDescriptor),
      capacity(maxWaiting),
      queue(maxWaiting) {}

AlertOutput::~AlertOutput() {
  Stop(std::chrono::milliseconds(0));
}

bool AlertOutput::AppendTo(const std::string& path, std::string& error) {
  file.Reset(open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
  if (!file.Valid()) {
    error = "cannot open the alert file " + path + ": " + std::strerror(errno);
    return false;
  }
  filePath = path;
  return true;
}

void AlertOutput::Start() {
  if (writer.joinable()) return;
  stopping.store(false);
  ownedCopy.Reset(NonBlockingCopy(borrowed));
  if (ownedCopy.Valid()) descriptor = ownedCopy.Get();
  descriptorIsSocket = IsSocket(descriptor);
  writesInPlace.store(!journal &&
                      (ownedCopy.Valid() || descriptorIsSocket || IsRegularFile(descriptor)));
  writer = std::thread([this] { WriterLoop(); });
}

void AlertOutput::Write(std::string line) {
  queue.TryPush(std::move(line));
}

void AlertOutput::Write(std::vector<std::string>& lines) {
  if (!WroteInPlace(lines)) queue.TryPushAll(lines);
}

void AlertOutput::Stop(std::chrono::milliseconds limit) {
  if (!writer.joinable()) return;
  writesInPlace.store(false);
  deadline.store(SteadyNow() + std::chrono::nanoseconds(limit).count());
  stopping.store(true);
  queue.Wake();
  writer.join();
}

size_t AlertOutput::WriteNow(const std::string& text, bool& failed) {
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t step = descriptorIsSocket
                             ? send(descriptor, text.data() + written, text.size() - written,
                                    MSG_DONTWAIT | MSG_NOSIGNAL)
                             : write(descriptor, text.data() + written, text.size() - written);
    if (step > 0) {
      written += static_cast<size_t>(step);
      continue;
    }
    if (step < 0 && errno == EINTR) continue;
    if (step < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    Diagnose(Priority::kNotice, std::string("cannot write an alert: ") + std::strerror(errno));
    failed = true;
    break;
  }
  return written;
}

void AlertOutput::AppendToFile(const std::string& text) {
  if (!InjectedHostFault(HostWrite::kAlertAppend) && WriteAll(file.Get(), text) == text.size()) {
    return;
  }
  Diagnose(Priority::kNotice, "cannot append alerts to " + filePath + ": " + std::strerror(errno));
}

// True when the open alert file is no longer the file its name gives:
// renamed away (the name is missing or another file) or removed.
bool AlertOutput::FileWasMoved() const {
  struct stat open {};
  struct stat named {};
  if (fstat(file.Get(), &open) != 0) return false;
  if (open.st_nlink == 0) return true;
  if (stat(filePath.c_str(), &named) != 0) return errno == ENOENT;
  return named.st_dev != open.st_dev || named.st_ino != open.st_ino;
}

void AlertOutput::ReopenFileIfMoved() {
  const bool asked = reopen.exchange(false);
  if (filePath.empty() || (!asked && file.Valid() && !FileWasMoved())) return;
  const int fresh = open(filePath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fresh < 0) {
    Diagnose(Priority::kNotice,
             "cannot open the alert file " + filePath + " again: " + std::strerror(errno));
    return;
  }
  file.Reset(fresh);
}

// Once there is room again, one line says how many were missed.
void AlertOutput::SayMissed() {
  if (missed == 0 || unsentLines >= capacity) return;
  unsent +=
      FormatLossLine(std::chrono::system_clock::now(), Loss::kAlertsDropped, missed, "output");
  ++unsentLines;
  missed = 0;
}

void AlertOutput::WriteLines(std::vector<std::string>& lines) {
  // The file first, whole: a reader of the descriptor that stalls never
  // holds it back.
  if (file.Valid() && !lines.empty()) {
    std::string& batch = fileBatch;
    batch.clear();
    for (const std::string& line : lines) batch += line;
    AppendToFile(batch);
  }
  // To the journal one entry each; what it does not take, and every line
  // without it, waits for the descriptor.
  for (std::string& line : lines) {
    if (journal && SentToJournal(line)) continue;
    if (unsentLines >= capacity) {
      ++missed;
      ++linesDropped;
      continue;
    }
    SayMissed();
    // Nothing waits, mostly: the line itself is what waits then, uncopied.
    if (unsent.empty()) {
      unsent = std::move(line);
    } else {
      unsent += line;
    }
    ++unsentLines;
  }
  lines.clear();
  // Whole lines, as many as it takes now, in one system call.
  bool failed = false;
  const size_t taken = WriteNow(unsent, failed);
  if (taken == unsent.size()) {
    unsentLines = 0;
    unsent.clear();
  } else {
    unsentLines -= static_cast<size_t>(std::count(unsent.begin(), unsent.begin() + taken, '\n'));
    unsent.erase(0, taken);
  }
  if (failed) {
    unsent.clear();
    unsentLines = 0;
  }
  SayMissed();
  unsentNow.store(unsentLines);
  if (unsentLines > mostUnsent.load()) mostUnsent.store(unsentLines);
}

bool AlertOutput::WroteInPlace(std::vector<std::string>& lines) {
  if (!writesInPlace.load() || reopen.load()) return false;
  // The writer holds the lock only while it writes without blocking.
  const std::lock_guard<std::mutex> guard(writing);
  // Lines queued or waiting for the descriptor go first: the writer has them.
  if (!unsent.empty() || queue.Depth() != 0) return false;
  ReopenFileIfMoved();
  WriteLines(lines);
  if (!unsent.empty()) queue.Wake();
  return true;
}

void AlertOutput::WriterLoop() {
  std::vector<std::string> lines;
  for (;;) {
    // Once stopping, one more round takes every line queued before Stop.
    const bool lastRound = stopping.load();
    bool backlog = false;
    {
      const std::lock_guard<std::mutex> guard(writing);
      const uint64_t dropped = queue.TakeAll(lines);
      // Before each batch, so that once rotation has moved the file away no
      // line but those of a batch already being written goes to it.
      if (!lines.empty() || dropped != 0 || reopen.load()) ReopenFileIfMoved();
      linesDropped += dropped;
      if (dropped != 0) {
        lines.insert(lines.begin(), FormatLossLine(std::chrono::system_clock::now(),
                                                   Loss::kAlertsDropped, dropped, "output"));
      }
      WriteLines(lines);
      backlog = !unsent.empty();
    }
    if (lastRound && (!backlog || SteadyNow() >= deadline.load())) break;
    if (stopping.load() && !lastRound) continue;
    pollfd polled[2] = {{queue.WakeDescriptor(), POLLIN, 0}, {descriptor, POLLOUT, 0}};
    poll(polled, backlog ? 2 : 1, stopping.load() ? kPollSliceMilliseconds : -1);
  }
  const std::lock_guard<std::mutex> guard(writing);
  const uint64_t unwritten = unsentLines + missed;
  if (unwritten != 0) {
    Diagnose(Priority::kNotice,
             std::to_string(unwritten) +
                 " alert lines were not written to standard output: its reader did not take "
                 "them before decoyd stopped" +
                 (file.Valid() ? " (the alert file holds them)" : ""));
  }
}

AlertOutput::Figures AlertOutput::Counts() const {
  return Figures{linesDropped.load(), queue.Depth() + unsentNow.load(),
                 std::max(queue.MaxDepth(), mostUnsent.load())};
}

bool AlertOutput::SentToJournal(const std::string& line) {
  std::string error;
  // A burst may fill the journal's queue for a moment: wait for room, but
  // not again once the journal took nothing in that time, so that a stalled
  // journal costs the writer this bound once, not once a line.
  constexpr std::chrono::milliseconds kJournalRoomWait{100};
  const bool sent = journalSink.Send(
      line, journalRefuses ? std::chrono::milliseconds(0) : kJournalRoomWait, error);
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
