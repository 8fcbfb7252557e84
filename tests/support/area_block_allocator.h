#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace testimage {

// A run of an area's own blocks.
struct BlockRange {
  uint32_t start = 0;
  uint32_t count = 0;
  friend bool operator==(const BlockRange&, const BlockRange&) = default;
};

// Hands out the blocks of one quota area, bump-fashion from a starting block
// on, around blocks reserved for other structures, and remembers every block
// that is taken either way.
class AreaBlockAllocator {
 public:
  AreaBlockAllocator(uint32_t blocks_count, uint32_t first_block);

  // Marks blocks as taken by something the allocator does not place; the
  // part beyond the area is ignored.
  void Reserve(BlockRange range);
  // The first run of count free blocks at or above the next block; throws
  // std::invalid_argument when the area has none.
  uint32_t Allocate(uint32_t count);

  // Every taken block, as sorted runs that neither overlap nor touch.
  std::vector<BlockRange> Used() const;
  // Where the next allocation starts looking.
  uint32_t next_block() const { return next_; }
  uint32_t blocks_count() const { return blocks_count_; }

 private:
  void Take(uint64_t start, uint64_t end);

  uint32_t blocks_count_;
  uint32_t next_;
  std::map<uint64_t, uint64_t> used_;  // start -> end, merged
};

}  // namespace testimage
