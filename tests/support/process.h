#pragma once

// Runs programs the way a user does and captures what they print.

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace testimage {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs argv[0] with the arguments, without a shell, with no standard input.
ProcessResult RunProgram(const std::vector<std::string>& argv);

// Runs a command line through /bin/sh (for ordinary tools such as ls, stat, cmp).
ProcessResult RunShell(const std::string& command);

// Runs the command lines through /bin/sh at the same time and waits for all of them; the
// status is 0 only when every one succeeded.
ProcessResult RunShellAtOnce(const std::vector<std::string>& commands);

// Quotes a text for /bin/sh.
std::string ShellQuote(const std::string& text);

// A program started as RunProgram starts it, its standard output watched as it comes, so that
// a test can act at a given moment of the run, such as sending it a signal. Its standard
// output is a pipe of one page: once it has printed a page more than the test has read, it
// waits until the test reads on.
class RunningProgram {
 public:
  // Starts argv[0] with the arguments, without a shell, with no standard input.
  explicit RunningProgram(const std::vector<std::string>& argv);
  // Kills and reaps a program still running.
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Reads standard output until `text` has appeared in it; false when it ended first.
  bool WaitForOutput(const std::string& text);
  // Waits until `text` has appeared on its standard error; false when it ended first. Its
  // standard output is not read meanwhile.
  bool WaitForError(const std::string& text);
  void Signal(int signal);
  // Stops reading its standard output, as a closed terminal does: its next writes there fail.
  void CloseOutput();
  // Reads the rest of its output and waits for it to end.
  ProcessResult Finish();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int out_ = -1;  // read end of its standard output
  std::string out_text_;
};

}  // namespace testimage
