#pragma once

#include <chrono>
#include <string_view>

// The line of standard output that a phase of the conversion rewrites in place (each text
// ends in a carriage return), written from one thread. Texts are written as they come and
// flushed at most every 100 ms, so that a terminal shows the line as it changes without a
// system call per file.
class ProgressLine {
 public:
  // Whether a text written now would be shown at once.
  bool Due() const;
  void Write(std::string_view text);
  // Ends the line and shows it; the next line, another phase's, shows at once.
  void End();

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point shown_{};
};
