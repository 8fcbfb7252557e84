#include "freespace/free_blocks_allocator.h"

#include "freespace/rtree.h"
#include "storage/orvel_error.h"
#include "storage/quota_area.h"

namespace orvel {

FreeBlocksAllocator::FreeBlocksAllocator(std::shared_ptr<Area> area, std::shared_ptr<Block> block)
    : area_(std::move(area)), block_(std::move(block)) {}

FreeBlocksAllocator::~FreeBlocksAllocator() = default;

std::shared_ptr<Block> FreeBlocksAllocator::LoadMetadataBlock(uint32_t area_block, bool new_block) {
  auto block = area_->LoadMetadataBlock(area_block, new_block);
  if (!block.has_value()) throw OrvelException(block.error());
  return std::move(*block);
}

int FreeBlocksAllocator::GetMetadataCacheSizeLog2() const {
  const uint32_t blocks = area_->BlocksCount();
  const int log2_block_size = static_cast<int>(area_->Log2BlockSize());
  if ((blocks >> 12) == 0) return 0;
  // Chunks of 8 MiB for areas of at least 1 GiB worth of blocks, else of 2 MiB.
  return (blocks >> (30 - log2_block_size)) != 0 ? 23 - log2_block_size : 21 - log2_block_size;
}

const FreeBlocksAllocatorHeader& FreeBlocksAllocator::Header() const {
  return *View<FreeBlocksAllocatorHeader>(block_->Data());
}

FreeBlocksAllocatorHeader& FreeBlocksAllocator::MutableHeader() {
  return *MutableView<FreeBlocksAllocatorHeader>(block_->MutableData());
}

uint32_t FreeBlocksAllocator::TakeMetadataCacheBlock() {
  if (Header().metadata_cache_blocks_left.get() == 0) return 0;
  FreeBlocksAllocatorHeader& header = MutableHeader();
  const uint32_t block = header.metadata_cache_first_block.get();
  header.metadata_cache_first_block = block + 1;
  header.metadata_cache_blocks_left = header.metadata_cache_blocks_left.get() - 1;
  header.free_blocks_count = header.free_blocks_count.get() - 1;
  return block;
}

Result<std::shared_ptr<FreeBlocksAllocator>> QuotaArea::GetFreeBlocksAllocator() {
  auto self = shared_from_this();
  auto block = LoadMetadataBlock(kAllocatorBlock, false);
  if (!block.has_value()) return OrvelError::kFreeBlocksAllocatorCorrupted;
  // The allocator block is the EPTree's root; a root that does not describe itself as one
  // cannot be walked.
  if (!RTree(*block).IsRootBlock(kAllocatorBlock)) return OrvelError::kFreeBlocksAllocatorCorrupted;
  return std::make_shared<FreeBlocksAllocator>(std::move(self), std::move(*block));
}

}  // namespace orvel
