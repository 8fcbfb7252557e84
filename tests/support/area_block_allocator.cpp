/*
 * Keeps a map of taken runs for one area and hands out space by first fit from a moving start
 * block; Reserve and Allocate both record through Take, which keeps the map's runs apart.
 */
#include "support/area_block_allocator.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace testimage {

AreaBlockAllocator::AreaBlockAllocator(uint32_t blocks_count, uint32_t first_block)
    : blocks_count_(blocks_count), next_(first_block) {}

void AreaBlockAllocator::Take(uint64_t start, uint64_t end) {
  if (start >= end) return;
  auto it = used_.upper_bound(start);
  // A run that ends exactly at start counts too, so taking 20..25 after 10..20 leaves one run
  // 10..25.
  if (it != used_.begin() && std::prev(it)->second >= start) {
    --it;
    start = it->first;
  }
  while (it != used_.end() && it->first <= end) {
    end = std::max(end, it->second);
    it = used_.erase(it);
  }
  used_[start] = end;
}

void AreaBlockAllocator::Reserve(BlockRange range) {
  const uint64_t end = std::min<uint64_t>(uint64_t{range.start} + range.count, blocks_count_);
  Take(range.start, end);
}

uint32_t AreaBlockAllocator::Allocate(uint32_t count) {
  uint64_t start = next_;
  auto it = used_.upper_bound(start);
  if (it != used_.begin() && std::prev(it)->second > start) start = std::prev(it)->second;
  // A gap too small is skipped whole: from block 5, 4 blocks with 7..10 taken land at 10, and
  // later calls do not return to blocks 5 and 6.
  for (; it != used_.end() && it->first < start + count; ++it) start = std::max(start, it->second);
  if (start + count > blocks_count_) {
    throw std::invalid_argument("testimage: a quota of " + std::to_string(blocks_count_) +
                                " blocks has no run of " + std::to_string(count) + " free blocks left");
  }
  Take(start, start + count);
  next_ = static_cast<uint32_t>(start + count);
  return static_cast<uint32_t>(start);
}

std::vector<BlockRange> AreaBlockAllocator::Used() const {
  std::vector<BlockRange> ranges;
  for (const auto& [start, end] : used_) {
    ranges.push_back({static_cast<uint32_t>(start), static_cast<uint32_t>(end - start)});
  }
  return ranges;
}

}  // namespace testimage
