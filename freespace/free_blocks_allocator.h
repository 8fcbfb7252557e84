#pragma once

#include <cstdint>
#include <memory>

#include "freespace/free_blocks_allocator_header.h"
#include "storage/area.h"
#include "storage/block.h"

namespace orvel {

// The free-space allocator of one quota area. It holds the area and the area's allocator
// block (block 1, also the root of the EPTree); the free extents live in the tree blocks,
// which it loads for the trees.
class FreeBlocksAllocator {
 public:
  FreeBlocksAllocator(std::shared_ptr<Area> area, std::shared_ptr<Block> block);
  virtual ~FreeBlocksAllocator();
  FreeBlocksAllocator(const FreeBlocksAllocator&) = delete;
  FreeBlocksAllocator& operator=(const FreeBlocksAllocator&) = delete;

  // A metadata block of the area, read and hash-checked, or with new_block a zero-filled one
  // (the live block when one is cached). Throws OrvelException with the load's error.
  virtual std::shared_ptr<Block> LoadMetadataBlock(uint32_t area_block, bool new_block);
  // Log2 of the chunk, in area blocks, that the metadata-block cache is refilled with; 0 when
  // the area is too small to have a cache.
  virtual int GetMetadataCacheSizeLog2() const;

  const FreeBlocksAllocatorHeader& Header() const;
  FreeBlocksAllocatorHeader& MutableHeader();
  // One block from the front of the metadata-block cache, or 0 when the cache is empty.
  uint32_t TakeMetadataCacheBlock();

  const std::shared_ptr<Area>& area() const { return area_; }
  const std::shared_ptr<Block>& block() const { return block_; }

 private:
  std::shared_ptr<Area> area_;
  std::shared_ptr<Block> block_;
};

}  // namespace orvel
