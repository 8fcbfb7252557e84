#include "storage/device_probe.h"

#include <algorithm>
#include <bit>

#include "storage/big_endian.h"
#include "storage/block.h"
#include "storage/blocks_device.h"
#include "storage/file_device.h"
#include "storage/item_flags.h"
#include "storage/metadata_block_header.h"
#include "storage/orvel_device.h"

namespace orvel {

bool ProbeVersion(const std::shared_ptr<Device>& device, std::optional<std::vector<uint8_t>> key) {
  auto blocks_device = std::make_shared<BlocksDevice>(device, std::move(key));
  auto block0 = Block::LoadMetadataBlock(blocks_device, 0, 12, 0, true, false);
  if (!block0.has_value()) return false;
  return HasOrvelVersion((*block0)->Data());
}

bool RecoverBlockIVParameters(const std::shared_ptr<Device>& device, const std::shared_ptr<BlocksDevice>& blocks_device,
                              uint32_t block, uint32_t area_first_block, uint32_t log2_block_size, uint32_t& mix) {
  auto* file = dynamic_cast<FileDevice*>(device.get());
  if (!file || log2_block_size < 12 || log2_block_size > 13) return false;
  const uint32_t old_log2_sector_size = file->Log2SectorSize();
  const uint32_t old_sectors_count = file->SectorsCount();
  auto restore = [&] {
    file->SetLog2SectorSize(old_log2_sector_size);
    file->SetSectorsCount(old_sectors_count);
    return false;
  };

  // Trial geometry: 512-byte sectors, exactly up to the end of the block.
  const uint64_t block_sectors = uint64_t{1} << (log2_block_size - 9);
  const uint64_t trial_sectors = block_sectors + 8 * uint64_t{block};
  if (trial_sectors > UINT32_MAX) return false;
  file->SetLog2SectorSize(9);
  file->SetSectorsCount(static_cast<uint32_t>(trial_sectors));

  uint32_t w1, w2, w3, h1, h2, h3;
  try {
    auto trial = Block::LoadMetadataBlock(blocks_device, block, log2_block_size, 0, true, false);
    if (!trial.has_value()) return restore();
    std::vector<uint8_t> copy((*trial)->Data().begin(), (*trial)->Data().end());
    // Hash words 1 to 3 as stored, garbled by the trial IV, and as recomputed.
    w1 = LoadBE32(copy, 4), w2 = LoadBE32(copy, 8), w3 = LoadBE32(copy, 12);
    BlocksDevice::CalculateHash(copy, std::span(copy).subspan(kMetadataHashOffset, kBlockHashSize));
    h1 = LoadBE32(copy, 4), h2 = LoadBE32(copy, 8), h3 = LoadBE32(copy, 12);
  } catch (...) {
    restore();
    throw;
  }

  const uint32_t sector_size = 512 ^ w3 ^ h3;
  if (!std::has_single_bit(sector_size) || sector_size < 512 || sector_size > 4096) return restore();
  const auto log2_sector_size = static_cast<uint32_t>(std::countr_zero(sector_size));
  const uint32_t sectors_count = static_cast<uint32_t>(trial_sectors) ^ w2 ^ h2;
  // The derived count must at least cover the block that was probed.
  const uint64_t needed = ((uint64_t{block} << 12) + (uint64_t{1} << log2_block_size)) >> log2_sector_size;
  if (sectors_count < needed) return restore();
  file->SetLog2SectorSize(log2_sector_size);
  file->SetSectorsCount(sectors_count);

  const uint32_t iv = w1 ^ h1;
  try {
    auto verified = Block::LoadMetadataBlock(blocks_device, block, log2_block_size, iv, true, true);
    if (!verified.has_value()) return restore();
  } catch (...) {
    restore();
    throw;
  }
  mix = iv - ((block - area_first_block) << (12 - log2_sector_size));
  if (!blocks_device->HasKey()) {
    // Nothing was decrypted, so the derivation only gave back its trial geometry; the size of
    // an image without key comes from its file.
    file->SetLog2SectorSize(9);
    file->SetSectorsCount(static_cast<uint32_t>(std::min<uint64_t>(file->FileLength() >> 9, UINT32_MAX)));
  }
  return true;
}

OptionalError DetectDeviceParameters(const std::shared_ptr<Device>& device,
                                     const std::optional<std::vector<uint8_t>>& key) {
  if (!ProbeVersion(device, key)) return OrvelError::kInvalidVersion;
  auto blocks_device = std::make_shared<BlocksDevice>(device, key);
  uint32_t log2_block_size = 12;
  {
    auto block0 = Block::LoadMetadataBlock(blocks_device, 0, 12, 0, true, false);
    if (!block0.has_value()) return OrvelError::kAreaHeaderCorrupted;
    log2_block_size = QuotaLog2BlockSize(LoadBE32((*block0)->Data(), kRootDirectoryRecordOffset));
  }
  uint32_t mix = 0;
  if (!RecoverBlockIVParameters(device, blocks_device, 0, 0, log2_block_size, mix))
    return OrvelError::kAreaHeaderCorrupted;
  return std::nullopt;
}

Result<std::shared_ptr<OrvelDevice>> DetectAndOpen(std::shared_ptr<Device> device,
                                                   std::optional<std::vector<uint8_t>> key) {
  if (auto error = DetectDeviceParameters(device, key)) return *error;
  return OrvelDevice::Open(std::move(device), std::move(key));
}

}  // namespace orvel
