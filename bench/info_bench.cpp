// orvel-info on volumes with many free extents under a three-level EPTree, at two sizes: the
// time per extent should stay the same when the number of extents doubles.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "support/freespace_builder.h"
#include "support/process.h"

namespace {

using Clock = std::chrono::steady_clock;

double TimeInfo(const testimage::Image& image) {
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    auto result = testimage::RunProgram({ORVEL_INFO, "--input", image.path.string(), "--type", "usb", "--otp",
                                         image.keys.otp.string(), "--seeprom", image.keys.seeprom.string()});
    runs.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    if (result.status != 0) std::fprintf(stderr, "orvel-info failed: %s\n", result.err.c_str());
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

}  // namespace

int main() {
  for (uint32_t extents : {100000u, 200000u}) {
    testimage::TempDir dir;
    auto image = testimage::BuildImage(testimage::FreespaceVolumePlan(1u << 23), dir.path());
    // One free block in every two, far above the blocks the builder placed.
    std::vector<testimage::FreeRange> free;
    for (uint32_t i = 0; i < extents; ++i) free.push_back({0x100000 + 2 * i, 1});
    auto written = testimage::WriteAllocator(image, image.quotas[0],
                                             {.free_ranges = free,
                                              .max_extents_per_ftrees_block = 500,
                                              .eptree_depth = 3,
                                              .level1_entries_per_block = 40,
                                              .level2_entries_per_block = 40});
    const double seconds = TimeInfo(image);
    std::printf("%7u free extents in %4zu FTrees blocks: %.3f s, %.2f us per extent\n", extents,
                written.ftrees_blocks.size(), seconds, seconds * 1e6 / extents);
  }
  return 0;
}
