#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "storage/area.h"
#include "storage/big_endian.h"

namespace orvel {

class Directory;
class FreeBlocksAllocator;
struct ItemMetadataRef;

// The table of fragments that follows a quota's AreaHeader in its first block.
struct QuotaFragmentTable {
  static constexpr uint16_t kCapacity = 480;
  be16 capacity;
  be16 parent_log2_block_size;
  uint8_t reserved[4];
  AreaFragment fragments[kCapacity];
};
static_assert(sizeof(QuotaFragmentTable) == 8 + 480 * 8);

// An area that is a file system of its own: allocator in block 1, a root directory and two
// shadow directories, and quotas of its own below it.
class QuotaArea : public Area, public std::enable_shared_from_this<QuotaArea> {
 public:
  // Fixed area blocks of a quota.
  static constexpr uint32_t kHeaderBlock = 0;
  static constexpr uint32_t kAllocatorBlock = 1;
  static constexpr uint32_t kFirstFTreesBlock = 2;
  // Where a new quota puts the root blocks of its root and shadow directories; blocks below
  // kFormattedBlocks are never free in a new quota.
  static constexpr uint32_t kNewRootDirectoryBlock = 3;
  static constexpr uint32_t kNewShadowDirectory1Block = 4;
  static constexpr uint32_t kNewShadowDirectory2Block = 5;
  static constexpr uint32_t kFormattedBlocks = 6;

  // Runs of a parent's blocks given to a quota: (start, count) in the parent's area blocks, or
  // in 4 KiB device blocks for a quota without parent.
  using Fragments = std::vector<std::pair<uint32_t, uint32_t>>;

  using Area::Area;

  // Formats a new quota of blocks_count blocks of 2^log2_block_size bytes over the fragments,
  // its header block being the first fragment's first block (block 0 without parent). The
  // fragments are blocks the parent has handed out. kNotEnoughFreeSpace when they do not make
  // a quota: none at all, more blocks than the quota holds, a run outside the quota, or too
  // few blocks for its fixed blocks; kAreaHeaderCorrupted for a block size other than 4 or
  // 8 KiB. Failures of the header block's load are returned; later ones are thrown.
  static Result<std::shared_ptr<QuotaArea>> Create(std::shared_ptr<OrvelDevice> device,
                                                   const std::shared_ptr<QuotaArea>& parent, uint32_t blocks_count,
                                                   uint32_t log2_block_size, const Fragments& fragments);
  // Writes the header, the fragment table, the allocator and empty root and shadow directories
  // into a quota that holds its header block; refusals of Create are thrown as OrvelException.
  void Init(const std::shared_ptr<QuotaArea>& parent, uint32_t blocks_count, uint32_t log2_block_size,
            const Fragments& fragments);

  // The quota whose header block lies at area_block of this area, with blocks of
  // 2^log2_block_size bytes.
  Result<std::shared_ptr<QuotaArea>> LoadChildQuota(uint32_t area_block, uint32_t log2_block_size);

  // A new allocator over this quota's allocator block (area block 1); kFreeBlocksAllocatorCorrupted
  // when that block cannot be loaded or is no EPTree root. The quota must be held by a shared_ptr.
  Result<std::shared_ptr<FreeBlocksAllocator>> GetFreeBlocksAllocator();

  // Allocation through the quota's allocator: kFreeBlocksAllocatorCorrupted when it cannot be
  // built, kNotEnoughFreeSpace when the request cannot be met, which then changes nothing.
  // A new block of the quota's size, taken from the metadata-block cache first.
  Result<std::shared_ptr<Block>> AllocMetadataBlock();
  // Gives a run of blocks back; false when the allocator cannot be built or the run is refused
  // (empty, partly free already, on a fixed block or outside the quota).
  bool DeleteBlocks(uint32_t start, uint32_t count);
  // Whole clusters of 64 blocks covering count blocks, as (start, count) runs in block order.
  Result<std::vector<std::pair<uint32_t, uint32_t>>> AllocDataBlocks(uint32_t count);
  // count units of 2^log2_unit blocks, not from the metadata-block cache (see AllocBlocks of
  // the allocator for what the numbers stand for).
  Result<std::vector<uint32_t>> AllocBlocks(uint32_t count, int log2_unit);

  // The directory whose root block is `area_block`.
  Result<std::shared_ptr<Directory>> LoadDirectory(uint32_t area_block, std::string name, ItemMetadataRef metadata);
  Result<std::shared_ptr<Directory>> GetRootDirectory(std::string name, ItemMetadataRef metadata);
  Result<std::shared_ptr<Directory>> GetShadowDirectory1();
  Result<std::shared_ptr<Directory>> GetShadowDirectory2();
};

}  // namespace orvel
