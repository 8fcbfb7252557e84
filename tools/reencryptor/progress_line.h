#pragma once

#include <chrono>
#include <string>
#include <string_view>

// The line of standard output that a phase of the conversion rewrites in place (each text
// ends in a carriage return), written from one thread. Only the latest text is kept: it is
// shown at most every 100 ms and when the line ends, so that a terminal shows the line as it
// changes and a log file gets a few lines a second. A failed write throws, unless the output
// was made optional.
class ProgressLine {
 public:
  ProgressLine() = default;
  // Ends a line still open, as a report written after it needs; a failure goes unsaid.
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Whether a text written now would be shown at once.
  bool Due() const;
  void Write(std::string text);
  // Shows the latest text and ends the line; the next line, another phase's, shows at once.
  void End();
  // Writes a line of its own at once.
  void Print(std::string_view line);
  // Writes a line to standard error once the open progress line is ended, so that in a log
  // holding both outputs the report starts a line and follows the progress shown before it.
  void Report(std::string_view line);
  // From now on a failed write ends the output instead of the run: a reader that went away (a
  // closed terminal) must not stop a conversion that cannot stop halfway.
  void MakeOptional() { optional_ = true; }

 private:
  using Clock = std::chrono::steady_clock;
  // Writes the latest text, if not shown yet, and the line end.
  void EndLine();
  // Writes and flushes, under the rule above.
  void Put(std::string_view text);

  Clock::time_point shown_{};
  std::string latest_;  // not shown yet
  bool open_ = false;   // a text came since the line last ended
  bool optional_ = false;
  bool lost_ = false;  // a write failed once the output was optional: nothing more is written
};
