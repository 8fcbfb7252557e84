#include "items/open_with_header_fix.h"

#include <algorithm>
#include <stdexcept>

#include "items/directory.h"
#include "items/directory_items_iterator.h"
#include "items/item_metadata.h"
#include "storage/area.h"
#include "storage/big_endian.h"
#include "storage/block.h"
#include "storage/blocks_device.h"
#include "storage/device_probe.h"
#include "storage/file_device.h"
#include "storage/orvel_device.h"
#include "storage/quota_area.h"

namespace orvel {

namespace {

// The lost blocks: device blocks 0 to 4095. The root directory follows them, at root area
// block 2048 in 8 KiB blocks.
constexpr uint32_t kFirstKeptBlock = 4096;
constexpr uint32_t kRootLog2BlockSize = 13;
constexpr uint32_t kRootDirectoryAreaBlock = kFirstKeptBlock >> (kRootLog2BlockSize - 12);
// Top 12 bits of the flags word of a quota's first directory block.
constexpr uint32_t kRootDirectoryBlockFlagsTop = 0xE00;
constexpr uint32_t kBlock0Flags = 0x00C00000;
// 512-byte sectors up to the end of an 8 KiB block at device block 4096.
constexpr uint32_t kTrialSectorsCount = (kFirstKeptBlock << 3) + (1u << (kRootLog2BlockSize - 9));

// Serves a rebuilt block 0 from memory in place of the lost one. The other lost blocks
// cannot be loaded, and none of them is ever written: what is left of them stays as it is.
class FakeOrvelDeviceHeaderBlocksDevice : public BlocksDevice {
 public:
  FakeOrvelDeviceHeaderBlocksDevice(std::shared_ptr<Device> device, std::optional<std::vector<uint8_t>> key,
                                    std::vector<uint8_t> header)
      : BlocksDevice(std::move(device), std::move(key)), header_(std::move(header)) {}
  ~FakeOrvelDeviceHeaderBlocksDevice() override = default;

  void WriteBlock(uint32_t block, uint32_t size_in_4k_units, std::span<uint8_t> data, std::span<uint8_t> hash,
                  uint32_t iv, bool encrypted, bool recalc_hash) override {
    if (block < kFirstKeptBlock)
      throw std::runtime_error("FakeOrvelDeviceHeaderBlocksDevice: Refusing to write a block below 4096.");
    BlocksDevice::WriteBlock(block, size_in_4k_units, data, hash, iv, encrypted, recalc_hash);
  }

  bool ReadBlock(uint32_t block, uint32_t size_in_4k_units, std::span<uint8_t> data, std::span<const uint8_t> hash,
                 uint32_t iv, bool encrypted, bool check_hash) override {
    if (block == 0) {
      // Only as a block of the image's own size; its hash field is never checked.
      if (data.size() != header_.size()) return false;
      std::copy(header_.begin(), header_.end(), data.begin());
      return true;
    }
    if (block < kFirstKeptBlock) return false;
    return BlocksDevice::ReadBlock(block, size_in_4k_units, data, hash, iv, encrypted, check_hash);
  }

 private:
  std::vector<uint8_t> header_;
};

// The root area covers the device, so that its blocks pass the area's bounds.
uint32_t RootBlocksCount(const FileDevice& file) {
  const uint64_t bytes = uint64_t{file.SectorsCount()} << file.Log2SectorSize();
  return static_cast<uint32_t>(std::min<uint64_t>(bytes >> kRootLog2BlockSize, UINT32_MAX));
}

// A block 0 that holds only what an open needs: the two IV parts, the version, the root
// directory's flags and the root area's block size and root directory block.
std::vector<uint8_t> HeaderImage(uint32_t device_iv, uint32_t root_iv, uint32_t root_blocks_count) {
  std::vector<uint8_t> image(std::size_t{1} << kRootLog2BlockSize, 0);
  StoreBE32(image, 0, kBlock0Flags);
  auto* device_header = MutableView<DeviceHeader>(image, kDeviceHeaderOffset);
  device_header->iv = device_iv;
  std::copy(std::begin(DeviceHeader::kVersion), std::end(DeviceHeader::kVersion), device_header->version);
  StoreBE32(image, kRootDirectoryRecordOffset, kDirectory | kQuota | kQuotaBlockSize8k);
  auto* root = MutableView<AreaHeader>(image, Area::HeaderOffset(0));
  root->iv = root_iv;
  root->blocks_count = root_blocks_count;
  root->root_directory_block = kRootDirectoryAreaBlock;
  root->log2_block_size = static_cast<uint8_t>(kRootLog2BlockSize);
  return image;
}

}  // namespace

Result<std::shared_ptr<OrvelDevice>> OpenWithHeaderFix(const std::shared_ptr<Device>& device,
                                                       const std::optional<std::vector<uint8_t>>& key) {
  auto* file = dynamic_cast<FileDevice*>(device.get());
  if (!file) throw std::invalid_argument("OpenWithHeaderFix: the image must be a FileDevice.");
  file->SetLog2SectorSize(9);
  file->SetSectorsCount(kTrialSectorsCount);
  auto blocks_device = std::make_shared<BlocksDevice>(device, key);

  {
    // Read with the data size 4096 instead of 8192, the trial IV garbles only bits 12 and 13
    // of the flags word.
    auto root_block = Block::LoadMetadataBlock(blocks_device, kFirstKeptBlock, 12, 0, true, false);
    if (!root_block.has_value() || (LoadBE32((*root_block)->Data(), 0) >> 20) != kRootDirectoryBlockFlagsTop)
      return OrvelError::kInvalidVersion;
  }
  uint32_t root_mix = 0;
  if (!RecoverBlockIVParameters(device, blocks_device, kFirstKeptBlock, 0, kRootLog2BlockSize, root_mix))
    return OrvelError::kAreaHeaderCorrupted;

  // With the device's IV part taken as 0 and the root area's as root_mix, the root area reads
  // correctly; a quota below it does not, but its header block lies in the root area and
  // yields the quota's IV part.
  uint32_t sub_iv = 0;
  uint32_t sub_mix = 0;
  {
    auto first = OrvelDevice::Open(std::make_shared<FakeOrvelDeviceHeaderBlocksDevice>(
        device, key, HeaderImage(0, root_mix, RootBlocksCount(*file))));
    if (!first.has_value()) throw std::logic_error("Failed to load orvel root block after fix");
    auto dir = (*first)->GetDirectory("/save/system");
    if (!dir) throw std::logic_error("Failed to find /usr/save/system");

    std::shared_ptr<QuotaArea> sub;
    for (auto it = dir->begin(), end = dir->end(); it != end; ++it) {
      const DirectoryItem entry = *it;
      // Quota entries count whether their item loaded or not: an encrypted quota's own blocks
      // do not verify with the device's IV part taken as 0, but without a key they do.
      auto record = dir->FindItemMetadata(dir->root_block(), entry.name);
      if (!record.has_value()) continue;
      const ItemMetadata& metadata = *View<ItemMetadata>(record->block->Data(), record->offset);
      if (!(metadata.flags.get() & kQuota)) continue;
      // The first quota decides, whether its header loads or not.
      auto child = dir->GetQuotaArea()->LoadChildQuota(metadata.block.get(), kRootLog2BlockSize);
      if (!child.has_value()) return child.error();
      sub = std::move(*child);
      break;
    }
    if (!sub) throw std::logic_error("Failed to find sub-quota under /usr/save/system");

    const auto root_directory = sub->ToDeviceBlock(sub->header().root_directory_block.get(), sub->Log2BlockSize());
    if (!root_directory || !RecoverBlockIVParameters(device, blocks_device, *root_directory, sub->FirstBlock(),
                                                     kRootLog2BlockSize, sub_mix))
      return OrvelError::kAreaHeaderCorrupted;
    sub_iv = sub->header().iv.get();
  }

  // sub_mix is the device's IV part XOR the quota's; root_mix the device's XOR the root area's.
  const uint32_t device_iv = sub_iv ^ sub_mix;
  return OrvelDevice::Open(std::make_shared<FakeOrvelDeviceHeaderBlocksDevice>(
      device, key, HeaderImage(device_iv, device_iv ^ root_mix, RootBlocksCount(*file))));
}

}  // namespace orvel
