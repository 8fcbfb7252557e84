#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/big_endian.h"
#include "storage/metadata_block_header.h"

namespace orvel {

// The first 40 bytes of every EPTree block. Only in the allocator block (area block 1) do
// bytes 24..39 carry the allocator's counters; in the other EPTree blocks they are zero.
struct FreeBlocksAllocatorHeader {
  MetadataBlockHeader metadata;
  be32 free_blocks_count;  // the blocks of the metadata-block cache included
  be32 initialised;        // written 1 when the allocator is set up; never read
  be32 metadata_cache_first_block;
  be32 metadata_cache_blocks_left;  // 0: the cache is empty and its first block means nothing
};
static_assert(sizeof(FreeBlocksAllocatorHeader) == 40);
static_assert(offsetof(FreeBlocksAllocatorHeader, free_blocks_count) == 24);
static_assert(offsetof(FreeBlocksAllocatorHeader, metadata_cache_first_block) == 32);
static_assert(offsetof(FreeBlocksAllocatorHeader, metadata_cache_blocks_left) == 36);

}  // namespace orvel
