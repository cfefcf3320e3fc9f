// AlertOutput: where alert lines go, written by a thread of its own so that
// a reader that stalls never holds up the event path.
//
// Lines go whole to standard output (or another descriptor), as many as are
// waiting in one system call, and, when a file was named, are appended to
// that file as well, first; with the journal chosen, lines go to the journal
// as structured entries (see JournalSink) instead of to the descriptor, and
// a line the journal does not take goes to the descriptor after all (one
// diagnostic says so when that starts, one when it ends). Lines wait in a
// bounded queue; a line that finds it full is dropped and counted, and the
// next line written is preceded by one that says how many were dropped.
// The writer never waits on the descriptor: a pipe or socket is written
// without blocking, and the lines it does not take yet wait (up to the same
// bound, past which they are counted the same way) while the file goes on
// receiving every line; lines the descriptor never took by the time the
// output stops are counted in a diagnostic. When nothing waits for the
// writer and the descriptor cannot block (a pipe or socket written without
// blocking, a regular file), the thread that queues a batch writes it
// itself, so that an alert costs no hand-over; lines the descriptor does not
// take then wait for the writer as above. Before it appends each batch,
// the writer compares the open alert file with the file its name now gives
// (device, inode, links) and opens it again by name when the file was
// renamed or removed, so that log rotation needs no signal and loses no
// line: after a rename only the batch being written then goes to the old
// file. `Reopen` asks for the same at once (SIGUSR1, SIGHUP).
//
// Ownership: owns the descriptor of the alert file, its own descriptor of
// standard output when that is a pipe, and the writer thread.
// Thread safety: Write, Reopen and Counts from any thread (a Write that
// writes in place waits for the writer only while it writes, which never
// blocks); AppendTo before Start; Start and Stop from the thread that owns
// the output.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hosts/decoyd/alerts/journal_sink.h"
#include "hosts/decoyd/base/bounded_queue.h"
#include "hosts/decoyd/base/descriptor.h"

namespace Decoyd {

class AlertOutput {
 public:
  // Lines go to `outputDescriptor`, which the output borrows; at most
  // `maxWaiting` wait to be written.
  explicit AlertOutput(int outputDescriptor = 1, size_t maxWaiting = 16384);
  ~AlertOutput();
  AlertOutput(const AlertOutput&) = delete;
  AlertOutput& operator=(const AlertOutput&) = delete;

  // Opens (creating it when missing) the file lines are appended to. False
  // with `error` set when it cannot be opened.
  bool AppendTo(const std::string& path, std::string& error);
  // Sends lines to the journal instead of the descriptor (before Start).
  void SendToJournal() { journal = true; }
  // Starts the writer thread (Write before Start queues lines).
  void Start();
  // Queues one line (ending in '\n'); never waits for the writer.
  void Write(std::string line);
  // Writes `lines` (emptied) in order: at once on this thread when nothing
  // waits and the descriptor cannot block, else queued, waking the writer
  // once for all.
  void Write(std::vector<std::string>& lines);
  // Asks the writer to open the alert file again before its next line.
  void Reopen() {
    reopen.store(true);
    queue.Wake();
  }
  // What the output has done so far, for metrics.
  struct Figures {
    uint64_t linesDropped = 0;  // found the queue, or the descriptor's backlog, full
    // Lines waiting to be written now: for the writer, or for the
    // descriptor to take them; and the most that ever waited at once.
    size_t queueDepth = 0;
    size_t maxQueueDepth = 0;
  };
  Figures Counts() const;
  // Writes what is queued for at most `limit`, then ends the writer thread;
  // lines the descriptor has not taken then are given up and counted in a
  // diagnostic.
  void Stop(std::chrono::milliseconds limit);

 private:
  void WriterLoop();
  // Writes `lines` (emptied) to the file, the journal and the descriptor, as
  // much as it takes now; the rest joins `unsent`. Needs `writing`.
  void WriteLines(std::vector<std::string>& lines);
  void SayMissed();
  // Writes `lines` on the calling thread when nothing waits for the writer
  // and the descriptor cannot block; false (lines untouched) otherwise.
  bool WroteInPlace(std::vector<std::string>& lines);
  bool SentToJournal(const std::string& line);
  // Writes what the descriptor takes of `text` now, without waiting; the
  // bytes taken. `failed` is set when it cannot be written at all.
  size_t WriteNow(const std::string& text, bool& failed);
  void AppendToFile(const std::string& text);
  bool FileWasMoved() const;
  void ReopenFileIfMoved();

  const int borrowed;
  int descriptor;        // what lines are written to (borrowed, or our non-blocking copy)
  Descriptor ownedCopy;  // our non-blocking copy of a pipe, when `descriptor` is it
  bool descriptorIsSocket = false;
  const size_t capacity;  // lines that may wait, in the queue and for the descriptor each
  std::string filePath;
  Descriptor file;  // the alert file, when one was named
  bool journal = false;
  bool journalRefuses = false;  // the last line sent was refused
  JournalSink journalSink;
  BoundedQueue<std::string> queue;
  // Held while lines are written, by the writer or in place: the file, the
  // journal, the descriptor and what waits for it below.
  std::mutex writing;
  std::string unsent;  // lines the descriptor has not taken yet (at most `capacity`)
  size_t unsentLines = 0;
  // unsentLines after each write, and its maximum, for Counts from any thread.
  std::atomic<size_t> unsentNow{0};
  std::atomic<size_t> mostUnsent{0};
  uint64_t missed = 0;                     // lines the descriptor missed while `unsent` was full
  std::string fileBatch;                   // reused for each append to the file
  std::atomic<bool> writesInPlace{false};  // the descriptor cannot block and the writer runs
  std::thread writer;
  std::atomic<uint64_t> linesDropped{0};
  std::atomic<bool> reopen{false};
  std::atomic<bool> stopping{false};
  std::atomic<int64_t> deadline{0};  // steady-clock nanoseconds, once stopping
};

}  // namespace Decoyd
