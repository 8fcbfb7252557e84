#pragma once

#include <cstdint>
#include <memory>

#include "storage/area.h"
#include "storage/big_endian.h"

namespace orvel {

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
};

}  // namespace orvel
