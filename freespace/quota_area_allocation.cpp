/*
 * Serves requests for blocks of a quota area by passing them to its free blocks allocator. If the
 * allocator cannot be obtained, its error goes back to the caller, or false from DeleteBlocks. If
 * it cannot supply the blocks asked for, the caller gets kNotEnoughFreeSpace.
 */
#include "freespace/free_blocks_allocator.h"
#include "storage/orvel_error.h"
#include "storage/quota_area.h"

namespace orvel {

Result<std::shared_ptr<Block>> QuotaArea::AllocMetadataBlock() {
  auto allocator = GetFreeBlocksAllocator();
  if (!allocator.has_value()) return allocator.error();
  const auto blocks = (*allocator)->AllocBlocks(1, 0, true);
  // An empty list counts as a failure too, because front() below needs an element.
  if (!blocks || blocks->empty()) return OrvelError::kNotEnoughFreeSpace;
  auto block = LoadMetadataBlock(blocks->front(), true);
  // A block that cannot be handed out is not kept from the free space.
  if (!block.has_value()) (*allocator)->ReleaseBlocks(BlockRange{blocks->front(), 1});
  return block;
}

bool QuotaArea::DeleteBlocks(uint32_t start, uint32_t count) {
  auto allocator = GetFreeBlocksAllocator();
  if (!allocator.has_value()) return false;
  return (*allocator)->ReleaseBlocks(BlockRange{start, count});
}

Result<std::vector<std::pair<uint32_t, uint32_t>>> QuotaArea::AllocDataBlocks(uint32_t count) {
  auto allocator = GetFreeBlocksAllocator();
  if (!allocator.has_value()) return allocator.error();
  // count + 63 must not wrap round to a request for nothing.
  if (count > UINT32_MAX - 63) return OrvelError::kNotEnoughFreeSpace;
  // Space is requested in units of 64 blocks, rounded up: a count of 1 or 64 asks for 1 unit, 65
  // asks for 2 and 0 asks for 0.
  auto ranges = (*allocator)->AllocAreaBlocks((count + 63) >> 6, 6);
  if (!ranges) return OrvelError::kNotEnoughFreeSpace;
  return std::move(*ranges);
}

Result<std::vector<uint32_t>> QuotaArea::AllocBlocks(uint32_t count, int log2_unit) {
  auto allocator = GetFreeBlocksAllocator();
  if (!allocator.has_value()) return allocator.error();
  auto blocks = (*allocator)->AllocBlocks(count, log2_unit, false);
  if (!blocks) return OrvelError::kNotEnoughFreeSpace;
  return std::move(*blocks);
}

}  // namespace orvel
