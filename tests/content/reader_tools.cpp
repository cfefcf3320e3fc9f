/*
 * Builds shell command lines for outside reader programs, runs them through one popen-based
 * function and trims what they print. Paths and expressions pass through ShellQuote before they
 * are joined into a line, since the shell splits that line into words again. A command that fails
 * is reported through CommandResult and does not throw, while the two whole-file helpers throw
 * std::runtime_error.
 */
#include "tests/content/reader_tools.h"

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ContentTests {

CommandResult RunCommand(const std::string& commandLine) {
  CommandResult result;
#if defined(_WIN32)
  // The readers are Linux programs, which a Windows build cannot start
  // (DECOY_SKIP_WITHOUT_READERS skips the tests that need them).
  result.output = "no reader under Windows: " + commandLine;
  return result;
#else
  const std::string withErrors = commandLine + " 2>&1";
  FILE* pipe = popen(withErrors.c_str(), "r");
  if (pipe == nullptr) return result;
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, got);
  // The loop has read to end of file, so closing the pipe cannot cut off a command that is still
  // writing.
  const int status = pclose(pipe);
  // A shell ended by a signal has no exit status, so exitCode stays -1 then.
  if (status != -1 && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
#endif
}

std::string EvaluateXPath(const std::filesystem::path& file, const std::string& expression) {
  CommandResult result =
      RunCommand("xmllint --xpath " + ShellQuote(expression) + " " + ShellQuote(file.string()));
  if (result.exitCode == 0 && result.output.ends_with('\n')) result.output.pop_back();
  return result.output;
}

std::string ReportField(const std::string& report, std::string_view key) {
  const std::string label = "\n" + std::string(key) + ":";
  // The added line feed lets the first line match too, and the one in the label ties the key to a
  // line start: "Size" does not match "Page Size:".
  const std::string lines = "\n" + report;
  const size_t start = lines.find(label);
  if (start == std::string::npos) return {};
  size_t value = start + label.size();
  while (value < lines.size() && lines[value] == ' ') ++value;
  // Without a further line feed, find gives npos; npos - value still exceeds what is left, so
  // substr runs to the end.
  return lines.substr(value, lines.find('\n', value) - value);
}

bool ProgramAvailable(std::string_view program) {
  return RunCommand("command -v " + ShellQuote(program) + " >/dev/null").exitCode == 0;
}

std::string ShellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Single quotes cannot hold a single quote, so close, escape one and reopen: it's becomes
      // 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

CommandResult ConvertWithLibreOffice(const std::filesystem::path& document,
                                     const std::string& format,
                                     const std::filesystem::path& outputFolder,
                                     const std::filesystem::path& profile) {
  constexpr int kTimeoutSeconds = 240;
  return RunCommand("timeout " + std::to_string(kTimeoutSeconds) + " soffice " +
                    ShellQuote("-env:UserInstallation=file://" + profile.string()) +
                    " --headless --norestore --convert-to " + format + " --outdir " +
                    ShellQuote(outputFolder.string()) + " " + ShellQuote(document.string()));
}

std::string WithoutWhiteSpace(std::string text) {
  text.erase(std::remove_if(text.begin(), text.end(),
                            [](unsigned char c) { return std::isspace(c) != 0; }),
             text.end());
  return text;
}

void WriteWholeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace ContentTests
