#pragma once

#include <cstdint>
#include <vector>

#include "freespace/block_range.h"

namespace orvel {

class Area;
class FreeBlocksAllocator;

// Turns the allocator block of a new quota into an empty allocator (the EPTree root, with the
// first FTrees block, area block 2, under key 0) and enters the free ranges. The metadata-block
// cache is carved from the front of the first range, which is changed to what is left of it.
// Ranges that are empty, or that overlap the cache or space entered before them, are skipped.
// False when a range could not be recorded in the trees; the free blocks count holds exactly
// what was recorded.
bool InitFreeBlocksAllocator(FreeBlocksAllocator& allocator, std::vector<BlockRange>& ranges);

// The first area block at or after `from` whose device block is a multiple of the cache chunk
// (2^log2_chunk area blocks), counted in 64 bits.
uint64_t MetadataChunkBoundary(const Area& area, uint64_t from, int log2_chunk);

}  // namespace orvel
