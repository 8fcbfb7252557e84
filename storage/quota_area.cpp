#include "storage/quota_area.h"

namespace orvel {

Result<std::shared_ptr<QuotaArea>> QuotaArea::LoadChildQuota(uint32_t area_block, uint32_t log2_block_size) {
  auto block = LoadMetadataBlock(area_block, log2_block_size, false);
  if (!block.has_value() || !IsUsableHeaderBlock(**block)) return OrvelError::kAreaHeaderCorrupted;
  return std::make_shared<QuotaArea>(device_, std::move(*block));
}

}  // namespace orvel
