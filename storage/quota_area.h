#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "items/item_metadata.h"
#include "storage/area.h"
#include "storage/big_endian.h"

namespace orvel {

class Directory;
class FreeBlocksAllocator;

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

  using Area::Area;

  // The quota whose header block lies at area_block of this area, with blocks of
  // 2^log2_block_size bytes.
  Result<std::shared_ptr<QuotaArea>> LoadChildQuota(uint32_t area_block, uint32_t log2_block_size);

  // A new allocator over this quota's allocator block (area block 1); kFreeBlocksAllocatorCorrupted
  // when that block cannot be loaded or is no EPTree root. The quota must be held by a shared_ptr.
  Result<std::shared_ptr<FreeBlocksAllocator>> GetFreeBlocksAllocator();

  // The directory whose root block is `area_block`.
  Result<std::shared_ptr<Directory>> LoadDirectory(uint32_t area_block, std::string name, ItemMetadataRef metadata);
  Result<std::shared_ptr<Directory>> GetRootDirectory(std::string name, ItemMetadataRef metadata);
  Result<std::shared_ptr<Directory>> GetShadowDirectory1();
  Result<std::shared_ptr<Directory>> GetShadowDirectory2();
};

}  // namespace orvel
