// AlertOutput: where alert lines go, written by a thread of its own so that
// a reader that stalls never holds up the event path.
//
// Lines go whole to standard output (or another descriptor), as many as are
// waiting in one system call, and, when a file was named, are appended to
// that file as well; with the journal chosen, lines go to the journal as
// structured entries (see JournalSink) instead of to the descriptor, and a
// line the journal does not take goes to the descriptor after all (one
// diagnostic says so when that starts, one when it ends). Lines
// wait in a bounded queue; a line that finds it full is dropped and counted, and the
// next line written is preceded by one that says how many were dropped.
// The writer never blocks for long: a pipe or socket is written without
// blocking, after waiting (in slices, so that Stop is seen) until it can
// take more. `Reopen` opens the alert file again by name (after log
// rotation moved it away).
//
// Ownership: owns the descriptor of the alert file, its own descriptor of
// standard output when that is a pipe, and the writer thread.
// Thread safety: Write, Reopen and Dropped from any thread; AppendTo before
// Start; Start and Stop from the thread that owns the output.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "hosts/decoyd/bounded_queue.h"
#include "hosts/decoyd/journal_sink.h"

namespace Decoyd {

class AlertOutput {
 public:
  // Lines go to `descriptor`, which the output borrows; at most `capacity`
  // wait to be written.
  explicit AlertOutput(int descriptor = 1, size_t capacity = 16384);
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
  // Asks the writer to open the alert file again before its next line.
  void Reopen() {
    reopen.store(true);
    queue.Wake();
  }
  // Writes what is queued for at most `limit`, then ends the writer thread;
  // lines still queued then are given up.
  void Stop(std::chrono::milliseconds limit);

 private:
  void WriterLoop();
  // Sends each line to the journal; answers those it did not take, joined.
  std::string SendEachToJournal(const std::vector<std::string>& lines);
  bool SentToJournal(const std::string& line);
  // Writes `text` whole unless stopping and past the deadline; false then.
  bool WriteAll(int target, const std::string& text);
  bool WaitWritable(int target);

  const int borrowed;
  int descriptor;  // what lines are written to (borrowed, or our non-blocking copy)
  bool ownsDescriptor = false;
  std::string filePath;
  int file = -1;
  bool journal = false;
  bool journalRefuses = false;  // the last line sent was refused
  JournalSink journalSink;
  BoundedQueue<std::string> queue;
  std::thread writer;
  std::atomic<bool> reopen{false};
  std::atomic<bool> stopping{false};
  std::atomic<int64_t> deadline{0};  // steady-clock nanoseconds, once stopping
};

}  // namespace Decoyd
