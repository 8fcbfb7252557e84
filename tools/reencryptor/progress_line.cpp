/*
 * Routes all progress output through Put, the one place that handles failed writes, with shown_
 * holding when a Write was last flushed.
 */
#include "tools/reencryptor/progress_line.h"

#include <fmt/core.h>

#include <cstdio>
#include <system_error>

namespace {

constexpr std::chrono::milliseconds kInterval{100};

}  // namespace

bool ProgressLine::Due() const { return Clock::now() - shown_ >= kInterval; }

void ProgressLine::Put(std::string_view text, bool flush) {
  if (lost_) return;
  try {
    fmt::print("{}", text);
    if (flush) std::fflush(stdout);
  } catch (const std::system_error&) {
    if (!optional_) throw;
    lost_ = true;
  }
}

void ProgressLine::Write(std::string_view text) {
  const bool due = Due();
  Put(text, due);
  if (due) shown_ = Clock::now();
}

void ProgressLine::End() {
  Put("\n", true);
  // Back at the clock's epoch, so that Due holds for the next Write.
  shown_ = {};
}

void ProgressLine::Print(std::string_view line) { Put(line, true); }
