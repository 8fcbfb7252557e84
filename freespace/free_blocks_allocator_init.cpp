// Initialisation of a new quota's allocator.
#include <algorithm>

#include "freespace/eptree.h"
#include "freespace/free_blocks_allocator.h"
#include "freespace/ftrees.h"
#include "storage/area.h"
#include "storage/quota_area.h"

namespace orvel {

uint64_t MetadataChunkBoundary(const Area& area, uint64_t from, int log2_chunk) {
  const uint32_t shift = area.Log2BlockSize() - 12;
  const uint64_t first = area.FirstBlock();
  // The chunk in 4 KiB device blocks.
  const uint64_t device_chunk = uint64_t{1} << (log2_chunk + static_cast<int>(shift));
  const uint64_t device_block = first + (from << shift);
  const uint64_t aligned = (device_block + device_chunk - 1) / device_chunk * device_chunk;
  return (aligned - first) >> shift;
}

bool FreeBlocksAllocator::Init(std::vector<BlockRange>& ranges) {
  FreeBlocksAllocatorHeader& header = MutableHeader();
  header.free_blocks_count = 0;
  header.initialised = 1;
  header.metadata_cache_first_block = 0;
  header.metadata_cache_blocks_left = 0;

  // The cache runs from the start of the first range to the first chunk boundary on the
  // device at least one chunk further on, so that later chunks keep the alignment.
  const int log2_chunk = GetMetadataCacheSizeLog2();
  BlockRange cache{};
  if (log2_chunk != 0 && !ranges.empty()) {
    BlockRange& first = ranges.front();
    const uint64_t end =
        MetadataChunkBoundary(*area_, uint64_t{first.start} + (uint64_t{1} << log2_chunk), log2_chunk);
    cache = BlockRange{first.start, static_cast<uint32_t>(std::min<uint64_t>(end - first.start, first.count))};
    header.metadata_cache_first_block = cache.start;
    header.metadata_cache_blocks_left = cache.count;
    header.free_blocks_count = cache.count;
    first = BlockRange{first.start + cache.count, first.count - cache.count};
  }

  EPTree(block(), this).Init(QuotaArea::kAllocatorBlock);
  FTrees(LoadMetadataBlock(QuotaArea::kFirstFTreesBlock, true)).InitBlock();
  if (!EPTree(block(), this).insert(RTreeEntry{0, QuotaArea::kFirstFTreesBlock})) return false;

  bool recorded = true;
  for (const BlockRange& range : ranges) {
    if (range.count == 0) continue;
    // Ranges overlapping the cache or what was entered before them are skipped.
    if (range.end() > uint64_t{1} << 32 || EnterFreeRange(range) == FreeRangeEntry::kNotRecorded) recorded = false;
  }
  return recorded;
}

}  // namespace orvel
