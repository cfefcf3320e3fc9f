// A small simulated ransomware for the demo: it walks a folder tree in name
// order (ASCII letters compared without case, as a file manager lists them;
// hidden entries skipped), in the reverse order, or in the order the file
// system lists the entries, and rewrites every file it meets with its bytes
// scrambled: it reads the file whole, then writes it back, as ransomware
// that encrypts in place does. It runs in a child process, so that the
// event source sees a process other than decoyd, and reports each file it
// has finished, in order, on a pipe; the response to the first alert stops it.
//
// Ownership: the simulator owns the child and the read end of the pipe.
// Thread safety: one thread.
#pragma once

#include "hosts/decoyd/base/descriptor.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace Decoyd {

// The order in which the walk visits the entries of each folder.
enum class WalkOrder { kName, kReverse, kNative };

// The walk itself, in this process: every file below `root` rewritten in
// `order`, each one's path written on `progress` as a line once finished.
void WalkAndRewrite(const std::string& root, WalkOrder order, int progress);

class RansomwareSimulator {
 public:
  struct Rewritten {
    std::string path;
  };

  RansomwareSimulator() = default;
  // Kills and reaps the child when it still runs.
  ~RansomwareSimulator();
  RansomwareSimulator(const RansomwareSimulator&) = delete;
  RansomwareSimulator& operator=(const RansomwareSimulator&) = delete;

  // Starts the walk of `root` in a child process. False when it cannot start.
  bool Start(const std::string& root, WalkOrder order, std::string& error);
  // A descriptor that becomes readable when the child has ended.
  int ExitDescriptor() const { return exitDescriptor.Get(); }
  pid_t Pid() const { return child; }
  // Stops the child at once.
  void Kill();
  // Waits (at most `limit` milliseconds) until the child is stopped by a
  // signal or has ended; true when it is stopped.
  bool AwaitStopped(int limit);
  // A descriptor that becomes readable when the child has reported files.
  int ProgressDescriptor() const { return progress.Get(); }
  // Takes the reports waiting now, so that a long walk never fills the pipe
  // and waits for Collect.
  void TakeReports();
  // Waits for the child to end and answers every file it reported, in order.
  std::vector<Rewritten> Collect();

 private:
  pid_t child = -1;
  Descriptor progress;
  Descriptor exitDescriptor;
  std::string reports;  // taken before Collect
};

}  // namespace Decoyd
