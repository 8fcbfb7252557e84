#pragma once

#include <chrono>
#include <string_view>

// The line of standard output that a phase of the conversion rewrites in place (each text
// ends in a carriage return), written from one thread. Texts are written as they come and
// flushed at most every 100 ms, so that a terminal shows the line as it changes without a
// system call per file. A failed write throws, unless the output was made optional.
class ProgressLine {
 public:
  // Whether a text written now would be shown at once.
  bool Due() const;
  void Write(std::string_view text);
  // Ends the line and shows it; the next line, another phase's, shows at once.
  void End();
  // Writes a line of its own at once.
  void Print(std::string_view line);
  // From now on a failed write ends the output instead of the run: a reader that went away (a
  // closed terminal) must not stop a conversion that cannot stop halfway.
  void MakeOptional() { optional_ = true; }

 private:
  using Clock = std::chrono::steady_clock;
  // Writes and, when `flush`, shows the text, under the rule above.
  void Put(std::string_view text, bool flush);

  Clock::time_point shown_{};
  bool optional_ = false;
  bool lost_ = false;  // a write failed once the output was optional: nothing more is written
};
