#pragma once

// A program started as a user starts it, its standard output watched as it comes, so that a
// test can act at a given moment of the run, such as sending it a signal. Its standard output
// is a pipe of one page: once it has printed a page more than the test has read, it waits
// until the test reads on.

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace testimage {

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
  void Signal(int signal);
  // Reads the rest of its output and waits for it to end.
  ProcessResult Finish();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int out_ = -1;  // read end of its standard output
  std::string out_text_;
};

}  // namespace testimage
