// AlertOutput: where alert lines go. Every line is written whole to
// standard output (or another descriptor) with one system call, so that a
// reader sees it at once, and, when a file was named, appended to that file
// as well.
//
// Ownership: owns the file descriptor of the alert file.
// Thread safety: one thread writes.
#pragma once

#include <string>

namespace Decoyd {

class AlertOutput {
 public:
  // Lines go to `descriptor`, which the output borrows.
  explicit AlertOutput(int descriptor = 1) : descriptor(descriptor) {}
  ~AlertOutput();
  AlertOutput(const AlertOutput&) = delete;
  AlertOutput& operator=(const AlertOutput&) = delete;

  // Opens (creating it when missing) the file lines are appended to. False
  // with `error` set when it cannot be opened.
  bool AppendTo(const std::string& path, std::string& error);
  // Writes one line (ending in '\n').
  void Write(const std::string& line);

 private:
  int descriptor;
  int file = -1;
};

}  // namespace Decoyd
