#include "storage/quota_area.h"

namespace orvel {

Result<std::shared_ptr<QuotaArea>> QuotaArea::LoadChildQuota(uint32_t area_block, uint32_t log2_block_size) {
  auto block = LoadChildHeaderBlock(area_block, log2_block_size);
  if (!block.has_value()) return block.error();
  auto child = std::make_shared<QuotaArea>(device_, std::move(*block));
  // The header must describe blocks of the size the quota was loaded with.
  if (child->Log2BlockSize() != log2_block_size) return OrvelError::kAreaHeaderCorrupted;
  return child;
}

}  // namespace orvel
