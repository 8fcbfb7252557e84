/*
 * Walks a directory tree depth first and prints the allocator state of the quotas it meets.
 * DumpDirectory enters each directory in the set shared by the whole walk, passes one flagged as a
 * quota to DumpQuota, then recurses into its child directories. DumpQuota reads the allocator's
 * header and free extents, which count in the quota's own blocks, and prints them as 4 KiB device
 * blocks.
 */
#include "tools/info/quota_dump.h"

#include <fmt/core.h>

#include <string>
#include <utility>
#include <vector>

#include "freespace/free_blocks_allocator.h"
#include "freespace/free_extents_iterator.h"
#include "items/directory.h"
#include "items/directory_items_iterator.h"
#include "storage/block.h"
#include "storage/quota_area.h"

using namespace orvel;

namespace {

std::string Tabs(int depth) { return std::string(static_cast<std::size_t>(depth), '\t'); }

}  // namespace

void DumpQuota(int depth, const std::filesystem::path& path, const std::shared_ptr<QuotaArea>& quota) {
  const uint32_t first = quota->FirstBlock();
  // Turns quota blocks into 4 KiB units, so the block size must be at least 2^12. With 8 KiB
  // blocks (log2 13) the shift is 1: 0x80 blocks from 0x1000 end at 0x1100, exclusive.
  const uint32_t shift = quota->Log2BlockSize() - 12;
  const uint32_t end = first + (quota->BlocksCount() << shift);
  fmt::print("{}Quota {} [0x{:08x}-0x{:08x}]:\n", Tabs(depth), DisplayPath(path), first, end);

  auto allocator = ValueOrThrow(quota->GetFreeBlocksAllocator());
  const auto& header = allocator->Header();
  const std::string indent = Tabs(depth + 1);
  fmt::print("{}Free blocks: 0x{:08x}\n", indent, header.free_blocks_count.get());
  fmt::print("{}Free metadata blocks: 0x{:08x}\n", indent, header.metadata_cache_blocks_left.get());
  fmt::print("{}Free metadata block: 0x{:08x}\n", indent,
             static_cast<uint32_t>(first + (header.metadata_cache_first_block.get() << shift)));

  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  const auto last = FreeExtentsIterator::End(allocator.get());
  for (auto it = FreeExtentsIterator::Begin(allocator.get()); it != last; ++it) {
    const FreeExtent extent = *it;
    // Start and count stay in quota blocks here. Extents 4+4 and 8+8 touch and become 4+12,
    // printed as 0x1008-0x1020 for a first block of 0x1000 and a shift of 1. Only an extent that
    // follows its neighbour in iteration order is merged.
    if (!ranges.empty() && ranges.back().first + ranges.back().second == extent.start) {
      ranges.back().second += extent.blocks_count;
    } else {
      ranges.emplace_back(extent.start, extent.blocks_count);
    }
  }
  fmt::print("{}Free ranges:\n", indent);
  const std::string range_indent = Tabs(depth + 2);
  for (auto [start, count] : ranges) {
    fmt::print("{}[0x{:08x}-0x{:08x}]\n", range_indent, static_cast<uint32_t>(first + (start << shift)),
               static_cast<uint32_t>(first + ((start + count) << shift)));
  }
}

void DumpDirectory(int depth, const std::shared_ptr<Directory>& directory, const std::filesystem::path& path,
                   EnteredDirectories& entered) {
  // Comes before any output, so a directory met twice is refused before its quota is printed
  // again.
  entered.Enter(*directory);
  int children_depth = depth;
  const uint32_t flags = directory->GetMetadata().flags.get();
  if ((flags & kDirectory) && (flags & kQuota)) {
    DumpQuota(depth, path, directory->GetQuotaArea());
    children_depth = depth + 1;
  }
  for (auto it = directory->begin(), last = directory->end(); it != last; ++it) {
    const DirectoryItem entry = *it;
    const auto child_path = path / entry.name;
    // Covers one entry with its whole subtree. Errors from the iterator itself fall outside and
    // end this directory, to be caught by the parent's loop.
    try {
      const auto item = ValueOrThrow(entry.item);
      const uint32_t item_flags = item->GetMetadata().flags.get();
      // The link flag is tested first, so a link is skipped even when it also carries the
      // directory flag.
      if ((item_flags & kLink) || !(item_flags & kDirectory)) continue;
      DumpDirectory(children_depth, std::dynamic_pointer_cast<Directory>(item), child_path, entered);
    } catch (const OrvelException& e) {
      fmt::print(stderr, "Error: Failed to dump {} ({})\n", DisplayPath(child_path), e.what());
    }
  }
}
