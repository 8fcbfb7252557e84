#include "storage/orvel_device.h"

#include <algorithm>
#include <stdexcept>

#include "storage/blocks_device.h"
#include "storage/quota_area.h"
#include "storage/transactions_area.h"

namespace orvel {

OrvelDevice::OrvelDevice(std::shared_ptr<BlocksDevice> blocks_device, std::shared_ptr<Block> block0)
    : blocks_device_(std::move(blocks_device)), block0_(std::move(block0)) {}

OrvelDevice::~OrvelDevice() {
  try {
    blocks_device_->FlushCachedBlocks();
  } catch (const std::exception&) {
    // Each block still writes itself back on release; a failure here is not fatal.
  }
}

Result<std::shared_ptr<OrvelDevice>> OrvelDevice::Open(std::shared_ptr<BlocksDevice> blocks_device) {
  auto block0 = Block::LoadMetadataBlock(blocks_device, 0, 12, 0, true, true);
  if (!block0.has_value()) block0 = Block::LoadMetadataBlock(blocks_device, 0, 13, 0, true, true);
  if (!block0.has_value()) return OrvelError::kAreaHeaderCorrupted;
  if (!HasOrvelVersion((*block0)->Data())) return OrvelError::kInvalidVersion;
  if (!Area::IsUsableHeaderBlock(**block0)) return OrvelError::kAreaHeaderCorrupted;
  return std::make_shared<OrvelDevice>(std::move(blocks_device), std::move(*block0));
}

Result<std::shared_ptr<OrvelDevice>> OrvelDevice::Open(std::shared_ptr<Device> device,
                                                       std::optional<std::vector<uint8_t>> key) {
  return Open(std::make_shared<BlocksDevice>(std::move(device), std::move(key)));
}

void OrvelDevice::Flush() { blocks_device_->FlushCachedBlocks(); }

const DeviceHeader& OrvelDevice::header() const { return *View<DeviceHeader>(block0_->Data(), kDeviceHeaderOffset); }

std::shared_ptr<QuotaArea> OrvelDevice::GetRootArea() {
  return std::make_shared<QuotaArea>(shared_from_this(), block0_);
}

Result<std::shared_ptr<TransactionsArea>> OrvelDevice::GetTransactionsArea(bool second) {
  auto root = GetRootArea();
  const uint32_t block = header().transactions_area_block.get() + (second ? 1 : 0);
  auto header_block = LoadMetadataBlock(*root, block, 12, false);
  if (!header_block.has_value() || !Area::IsUsableHeaderBlock(**header_block))
    return OrvelError::kTransactionsAreaCorrupted;
  return std::make_shared<TransactionsArea>(shared_from_this(), std::move(*header_block));
}

uint32_t OrvelDevice::CalculateBlockIV(const Area& area, uint32_t block) const {
  const uint32_t mix = header().iv.get() ^ area.header().iv.get();
  const uint32_t distance = block - area.FirstBlock();
  const uint32_t log2_sector_size = blocks_device_->device()->Log2SectorSize();
  // Sector sizes above 4 KiB are refused by the transfer itself.
  const uint32_t shift = log2_sector_size <= 12 ? 12 - log2_sector_size : 0;
  return mix + (distance << shift);
}

Result<std::shared_ptr<Block>> OrvelDevice::LoadMetadataBlock(const Area& area, uint32_t block, uint32_t log2_size,
                                                              bool new_block) {
  // A block the device cannot read (one past the end of a cut image, an I/O error) fails to
  // load as a damaged one does: the structure that holds it reports its own damage, and a
  // directory still lists the entries whose items load.
  try {
    return Block::LoadMetadataBlock(blocks_device_, block, log2_size, CalculateBlockIV(area, block), !new_block, true);
  } catch (const std::runtime_error&) {
    return OrvelError::kBlockBadHash;
  }
}

Result<std::shared_ptr<Block>> OrvelDevice::LoadDataBlock(const Area& area, uint32_t block, uint32_t log2_size,
                                                          uint32_t data_size, HashRef hash_ref, bool encrypted,
                                                          bool new_block) {
  return Block::Load(blocks_device_, block, log2_size, data_size, CalculateBlockIV(area, block), std::move(hash_ref),
                     encrypted, !new_block, true);
}

}  // namespace orvel
