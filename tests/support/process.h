#pragma once

// Runs programs the way a user does and captures what they print.

#include <string>
#include <vector>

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

}  // namespace testimage
