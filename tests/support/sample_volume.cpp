/*
 * Plans a volume with varied contents, builds it, and gives each quota an allocator over blocks
 * its structures leave unused. The quota index ties the steps together: 0 is the root, and q is
 * the plan's quota q - 1, in image.quotas, image.contents and volume.allocators alike.
 * ExpectedInfoReport relies on that order when it turns a finished SampleVolume into text.
 */
#include "support/sample_volume.h"

#include <algorithm>
#include <cstdio>

namespace testimage {

VolumePlan SampleVolumePlan(ImageType type, uint32_t key_seed) {
  VolumePlan plan{.type = type, .key_seed = key_seed, .device_blocks = 0x10000};
  // Child quotas inside the 8 KiB root, past the transactions region.
  QuotaPlan small{.parent_area_block = 0x3000, .log2_block_size = 12, .blocks_count = 0x800, .iv_part = 0x5A5A1234};
  small.root_directory.entries = {FileEntry("Notes.txt", 5000, 21), DirectoryEntry("empty")};
  QuotaPlan large{.parent_area_block = 0x4000, .log2_block_size = 13, .blocks_count = 0x800, .iv_part = 0x13572468};
  large.root_directory.entries = {FileEntry("big.bin", 300000, 22, 3), FileEntry("tiny", 3, 23)};
  // The numbers given to QuotaEntry below are positions in this list.
  plan.quotas = {small, large};

  std::vector<EntryPlan> many;
  for (int i = 0; i < 40; ++i) many.push_back(FileEntry("File" + std::to_string(i) + ".dat", 100 + i, 100 + i));
  EntryPlan unencrypted = FileEntry("plain.bin", 70000, 31, 2);
  unencrypted.unencrypted_data = true;
  plan.root_directory.entries = {
      FileEntry("README.md", 120, 1, 0),
      FileEntry("one-block.txt", 8000, 2, 1),
      FileEntry("units.bin", 100000, 3, 2),
      FileEntry("groups.bin", 1200000, 4, 3),
      FileEntry("indirect.bin", 2500000, 5, 4),
      FileEntry("empty.txt", 0, 6),
      LinkEntry("shortcut"),
      DirectoryEntry("Docs", {FileEntry("Report.PDF", 9000, 7), DirectoryEntry("deeper", {FileEntry("x", 1, 8)})}),
      unencrypted,
      DirectoryEntry("many", many),
      QuotaEntry("quota4k", 0),
      QuotaEntry("quota8k", 1),
  };
  return plan;
}

uint32_t QuotaBlocksCount(const Image& image, std::size_t quota) {
  // device_blocks counts 4 KiB blocks: 0x10000 of them make 0x8000 blocks of 8 KiB, unless the
  // plan sets the root's count itself.
  if (quota == 0) return image.plan.root_blocks_count.value_or(image.plan.device_blocks >> (image.plan.root_log2_block_size - 12));
  return image.plan.quotas.at(quota - 1).blocks_count;
}

// Sweeps upwards through used_blocks, which must be sorted, and collects the gaps. With
// next_free_block 100 the sweep starts at 164; used blocks 150 to 169 and 200 to 209 in a quota of
// 300 then leave {170, 30} and {210, 90}.
std::vector<FreeRange> UnusedRanges(const Image& image, std::size_t quota) {
  const auto& contents = image.contents[quota];
  const uint32_t blocks_count = QuotaBlocksCount(image, quota);
  std::vector<FreeRange> free;
  uint32_t at = contents.next_free_block + 64;
  for (const auto& used : contents.used_blocks) {
    if (used.start + used.count <= at) continue;
    if (used.start > at) free.push_back({at, used.start - at});
    at = std::max(at, used.start + used.count);
  }
  if (at < blocks_count) free.push_back({at, blocks_count - at});
  return free;
}

SampleVolume BuildSampleVolume(const VolumePlan& plan, const std::filesystem::path& dir, const std::string& name) {
  SampleVolume volume{BuildImage(plan, dir, name), {}};
  for (std::size_t q = 0; q < volume.image.quotas.size(); ++q) {
    std::vector<FreeRange> free = UnusedRanges(volume.image, q);
    // Leave a hole now and then, so that the report has several ranges.
    if (!free.empty() && free.back().count > 200) {
      // A copy, because the element is overwritten before its old values are used. A last range of
      // 1000 blocks becomes 100 and 850, with 50 between them in neither.
      FreeRange last = free.back();
      free.back() = {last.start, 100};
      free.push_back({last.start + 150, last.count - 150});
    }
    volume.allocators.push_back(WriteAllocator(volume.image, volume.image.quotas[q], {.free_ranges = free}));
  }
  return volume;
}

namespace {

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08x", value);
  return text;
}

}  // namespace

std::string ExpectedInfoReport(const SampleVolume& volume) {
  const auto& image = volume.image;
  const auto& t = image.transactions[0];
  std::string report = "Allocator state:\n";
  const uint32_t transactions_blocks = image.plan.transactions[0].blocks_count.value_or(image.plan.transactions_blocks);
  report += "Transactions [" + Hex(t.first_block) + "-" + Hex(transactions_blocks) + "]\n";
  for (std::size_t q = 0; q < image.quotas.size(); ++q) {
    const auto& area = image.quotas[q];
    const std::string tabs(q == 0 ? 0 : 1, '\t');
    // Turns the quota's own blocks into 4 KiB device blocks: for 8 KiB blocks the shift is 1, so
    // 0x800 blocks span 0x1000. Positions are converted this way, while the two free counts are
    // printed as the header holds them.
    const uint32_t shift = area.log2_block_size - 12;
    const uint32_t blocks = QuotaBlocksCount(image, q);
    const std::string path = q == 0 ? "/" : image.contents[q].path;
    const auto& allocator = volume.allocators[q];
    report += tabs + "Quota " + path + " [" + Hex(area.first_block) + "-" + Hex(area.first_block + (blocks << shift)) +
              "]:\n";
    report += tabs + "\tFree blocks: " + Hex(allocator.header.free_blocks) + "\n";
    report += tabs + "\tFree metadata blocks: " + Hex(allocator.header.cache_blocks_left) + "\n";
    report += tabs + "\tFree metadata block: " +
              Hex(area.first_block + (allocator.header.cache_first_block << shift)) + "\n";
    report += tabs + "\tFree ranges:\n";
    for (const auto& range : ToDeviceRanges(area, allocator.free_ranges))
      report += tabs + "\t\t[" + Hex(range.first) + "-" + Hex(range.end) + "]\n";
  }
  report += "Done!\n";
  return report;
}

}  // namespace testimage
