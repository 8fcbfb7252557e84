#include "tools/reencryptor/progress_line.h"

#include <fmt/core.h>

#include <cstdio>

namespace {

constexpr std::chrono::milliseconds kInterval{100};

}  // namespace

bool ProgressLine::Due() const { return Clock::now() - shown_ >= kInterval; }

void ProgressLine::Write(std::string_view text) {
  fmt::print("{}", text);
  if (Due()) {
    std::fflush(stdout);
    shown_ = Clock::now();
  }
}

void ProgressLine::End() {
  fmt::print("\n");
  std::fflush(stdout);
  shown_ = {};
}
