#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "freespace/block_range.h"

namespace orvel {

class FreeBlocksAllocator;

// Allocation from a quota's free space. Each operation is one change of the allocator: a
// request that cannot be met, or that an exception leaves, changes nothing (inside a change
// the caller opened, undoing it is left to that change).

// count units of 2^log2_unit blocks: one number per unit of the lowest size class the request
// maps to (class log2_unit / 3), so one per requested unit for a unit log2 of 0, 3 or 6. Single
// metadata blocks come from the metadata-block cache when use_cache is set. Empty for a request
// that cannot be met, among them one of more blocks than 32 bits count.
std::optional<std::vector<uint32_t>> AllocBlocks(FreeBlocksAllocator& allocator, uint32_t count, int log2_unit,
                                                 bool use_cache);

// Takes blocks first-fit in block order from the extents of the classes [lowest_class,
// highest_class] and appends one number per unit of lowest_class to out. False, with nothing
// changed and out as it was, when they do not hold enough.
bool AllocFromSizeClasses(FreeBlocksAllocator& allocator, uint32_t blocks, uint64_t lowest_class,
                          uint64_t highest_class, std::vector<uint32_t>& out);

// Puts a chunk of 2^GetMetadataCacheSizeLog2() blocks, aligned to its size on the device, into
// the empty metadata-block cache, from the lowest extent of some class that is at least two
// chunks long. False, with nothing changed, when there is no such extent, the area has no
// cache or the cache is not empty.
bool RefillMetadataCache(FreeBlocksAllocator& allocator);

// units clusters of 2^log2_unit blocks from the extents of size class log2_unit / 3 and above:
// one run from the top of the highest free space that is long enough, else the longest runs
// (at most 256), the lowest of them giving up its lowest excess blocks. The (start, count)
// ranges in block order; an empty list for 0 units; nothing when the request cannot be met.
std::optional<std::vector<std::pair<uint32_t, uint32_t>>> AllocAreaBlocks(FreeBlocksAllocator& allocator,
                                                                         uint32_t units, int log2_unit);

// Whether every block of the range lies in the free extents.
bool IsRangeWhollyFree(FreeBlocksAllocator& allocator, BlockRange range);

}  // namespace orvel
