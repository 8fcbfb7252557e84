#include "tools/reencryptor/progress_line.h"

#include <fmt/core.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

namespace {

constexpr std::chrono::milliseconds kInterval{100};

}  // namespace

ProgressLine::~ProgressLine() {
  if (!open_) return;
  try {
    EndLine();
  } catch (...) {
  }
}

bool ProgressLine::Due() const { return Clock::now() - shown_ >= kInterval; }

void ProgressLine::Put(std::string_view text) {
  if (lost_) return;
  try {
    fmt::print("{}", text);
    // Buffered output reports a failed write only here.
    if (std::fflush(stdout) != 0) throw std::system_error(errno, std::generic_category(), "cannot write to file");
  } catch (const std::system_error&) {
    if (!optional_) throw;
    lost_ = true;
  }
}

void ProgressLine::Write(std::string text) {
  latest_ = std::move(text);
  open_ = true;
  if (!Due()) return;
  shown_ = Clock::now();
  Put(latest_);
  latest_.clear();
}

void ProgressLine::EndLine() {
  open_ = false;
  Put(std::exchange(latest_, {}) + '\n');
}

void ProgressLine::End() {
  EndLine();
  shown_ = {};
}

void ProgressLine::Print(std::string_view line) { Put(line); }

void ProgressLine::Report(std::string_view line) {
  if (open_) {
    // The report goes out even when the progress line cannot: its next write meets the
    // failure again.
    try {
      EndLine();
    } catch (const std::system_error&) {
    }
  }
  fmt::print(stderr, "{}\n", line);
}
