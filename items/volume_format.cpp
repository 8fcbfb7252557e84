// Formatting: a new volume over block 0, new quota areas and transactions areas.
#include <algorithm>

#include "freespace/block_range.h"
#include "freespace/free_blocks_allocator.h"
#include "items/directory_node.h"
#include "items/item_metadata.h"
#include "storage/blocks_device.h"
#include "storage/device.h"
#include "storage/orvel_device.h"
#include "storage/quota_area.h"
#include "storage/transactions_area.h"

namespace orvel {

namespace {

// The transactions region of a new volume: device blocks 12 to 4095, the first area's header
// at 12 and the second's at 13.
constexpr uint32_t kTransactionsFirstBlock = 12;
constexpr uint32_t kTransactionsRegionBlocks = 4084;
constexpr uint16_t kFormatMark = 0x16A2;

// A new directory is one leaf-level block whose root node, in the first chunk after the
// block's header fields, has no prefix and no slots.
constexpr uint32_t kNewDirectoryBlockFlags = 0xC0000000 | directory_block::kLeafLevelFlag;
constexpr uint16_t kNewDirectoryRootNode = 64;

bool IsAreaBlockSize(uint32_t log2_block_size) { return log2_block_size == 12 || log2_block_size == 13; }

// The root quota of a new volume covers the first half of the device (n is the device's size
// in 8 KiB blocks, the root's fragment n 4 KiB blocks), in whole blocks of its own size.
struct RootGeometry {
  uint32_t size_8k = 0;
  uint32_t blocks = 0;
  uint32_t fragment_blocks = 0;  // 4 KiB device blocks
  uint32_t reserved = 0;         // area blocks kept from the free space
};

// Blocks of a root quota that are never free: its fixed blocks and, in device blocks 0 up to
// the end of the transactions region, everything the region holds.
uint32_t RootReservedBlocks(uint64_t region_end, uint32_t log2_block_size) {
  const uint32_t shift = log2_block_size - 12;
  const uint64_t blocks = (region_end + (uint64_t{1} << shift) - 1) >> shift;
  return static_cast<uint32_t>(std::clamp<uint64_t>(blocks, QuotaArea::kFormattedBlocks, UINT32_MAX));
}

RootGeometry MeasureRoot(const Device& device, uint32_t log2_block_size) {
  RootGeometry geometry;
  const uint32_t log2_sector_size = device.Log2SectorSize();
  geometry.size_8k = log2_sector_size <= 13 ? device.SectorsCount() >> (13 - log2_sector_size) : 0;
  const uint32_t shift = log2_block_size - 12;
  geometry.blocks = geometry.size_8k >> shift;
  // An odd 8 KiB count leaves one 4 KiB block that no 8 KiB block of the root holds; the
  // fragment stops before it, so that the fragment and the root's size agree.
  geometry.fragment_blocks = geometry.blocks << shift;
  geometry.reserved = RootReservedBlocks(uint64_t{kTransactionsFirstBlock} + kTransactionsRegionBlocks, log2_block_size);
  return geometry;
}

// What Init writes and enters for a quota, worked out and checked before anything is written.
struct QuotaPlan {
  uint32_t parent_log2_block_size = 12;
  uint16_t uncovered_parent_blocks = 0;
  std::vector<BlockRange> free_ranges;
};

Result<QuotaPlan> PlanQuota(const OrvelDevice& device, const QuotaArea* parent, uint32_t first_block,
                            uint32_t blocks_count, uint32_t log2_block_size, const QuotaArea::Fragments& fragments) {
  if (!IsAreaBlockSize(log2_block_size)) return OrvelError::kAreaHeaderCorrupted;
  if (fragments.empty()) return OrvelError::kNotEnoughFreeSpace;
  QuotaPlan plan;
  plan.parent_log2_block_size = parent ? parent->Log2BlockSize() : 12;
  const uint32_t parent_shift = plan.parent_log2_block_size - 12;
  const uint32_t shift = log2_block_size - 12;
  const uint64_t parent_first = parent ? parent->FirstBlock() : 0;

  // Everything in 64 bits: a size or a fragment that does not fit the quota is refused, not
  // wrapped round into free space the quota does not have.
  const uint64_t size_in_parent_blocks = (uint64_t{blocks_count} << shift) >> parent_shift;
  uint64_t fragment_blocks = 0;
  for (const auto& [start, count] : fragments) fragment_blocks += count;
  if (fragment_blocks > size_in_parent_blocks) return OrvelError::kNotEnoughFreeSpace;
  plan.uncovered_parent_blocks = static_cast<uint16_t>(size_in_parent_blocks - fragment_blocks);

  for (const auto& [start, count] : fragments) {
    const uint64_t device_start = parent_first + (uint64_t{start} << parent_shift);
    if (device_start < first_block) return OrvelError::kNotEnoughFreeSpace;
    const uint64_t range_start = (device_start - first_block) >> shift;
    const uint64_t range_count = (uint64_t{count} << parent_shift) >> shift;
    if (range_start + range_count > blocks_count) return OrvelError::kNotEnoughFreeSpace;
    plan.free_ranges.push_back(BlockRange{static_cast<uint32_t>(range_start), static_cast<uint32_t>(range_count)});
  }

  // The first blocks hold the header, the allocator, the first FTrees block and the
  // directories; in the root quota also block 0's neighbours up to the transactions region's end.
  const uint32_t reserved =
      first_block == 0 ? RootReservedBlocks(uint64_t{device.header().transactions_area_block.get()} +
                                                device.header().transactions_area_blocks_count.get(),
                                            log2_block_size)
                       : QuotaArea::kFormattedBlocks;
  BlockRange& first = plan.free_ranges.front();
  if (first.count < reserved) return OrvelError::kNotEnoughFreeSpace;
  first = BlockRange{first.start + reserved, first.count - reserved};

  BlockRange& last = plan.free_ranges.back();
  const uint64_t uncovered = (uint64_t{plan.uncovered_parent_blocks} << parent_shift) >> shift;
  if (uncovered > last.count) return OrvelError::kNotEnoughFreeSpace;
  last.count -= static_cast<uint32_t>(uncovered);
  return plan;
}

void WriteEmptyDirectory(Block& block) {
  auto data = block.MutableData();
  std::fill(data.begin(), data.end(), 0);
  StoreBE32(data, 0, kNewDirectoryBlockFlags);
  *MutableView<be16>(data, directory_block::kRootNodeOffset) = kNewDirectoryRootNode;
  // Prefix length 0 and slot count 0 are the zeros already there.
}

}  // namespace

Result<std::shared_ptr<OrvelDevice>> OrvelDevice::Create(std::shared_ptr<BlocksDevice> blocks_device,
                                                         uint32_t log2_root_block_size) {
  if (!IsAreaBlockSize(log2_root_block_size)) return OrvelError::kAreaHeaderCorrupted;
  const RootGeometry geometry = MeasureRoot(*blocks_device->device(), log2_root_block_size);
  if (geometry.blocks < geometry.reserved) return OrvelError::kNotEnoughFreeSpace;
  auto block0 = Block::LoadMetadataBlock(blocks_device, 0, log2_root_block_size, 0, false, true);
  if (!block0.has_value()) return block0.error();
  auto device = std::make_shared<OrvelDevice>(std::move(blocks_device), std::move(*block0));
  device->Init();
  return device;
}

Result<std::shared_ptr<OrvelDevice>> OrvelDevice::Create(std::shared_ptr<Device> device,
                                                         std::optional<std::vector<uint8_t>> key,
                                                         uint32_t log2_root_block_size) {
  return Create(std::make_shared<BlocksDevice>(std::move(device), std::move(key)), log2_root_block_size);
}

void OrvelDevice::Init() {
  const uint32_t log2_block_size = block0_->Log2Size();
  if (!IsAreaBlockSize(log2_block_size)) throw OrvelException(OrvelError::kAreaHeaderCorrupted);
  const RootGeometry geometry = MeasureRoot(*blocks_device_->device(), log2_block_size);
  const uint32_t iv = RandomIVPart();

  auto data = block0_->MutableData();
  std::fill(data.begin() + kDeviceHeaderOffset, data.begin() + kDeviceHeaderOffset + sizeof(DeviceHeader), 0);
  auto* header = MutableView<DeviceHeader>(data, kDeviceHeaderOffset);
  header->iv = iv;
  std::copy(std::begin(DeviceHeader::kVersion), std::end(DeviceHeader::kVersion), header->version);
  header->format_mark = kFormatMark;
  auto* root_record = MutableView<ItemMetadata>(data, kRootDirectoryRecordOffset);
  root_record->flags = kDirectory | kQuota | (log2_block_size == 13 ? uint32_t{kQuotaBlockSize8k} : uint32_t{0});
  root_record->size = geometry.size_8k;
  header->transactions_area_block = kTransactionsFirstBlock;
  header->transactions_area_blocks_count = kTransactionsRegionBlocks;

  auto self = shared_from_this();
  auto root = ValueOrThrow(QuotaArea::Create(self, nullptr, geometry.blocks, log2_block_size,
                                             {{0, geometry.fragment_blocks}}));
  // Both areas are written, the second from its header to the region's end, so that opening
  // either finds a header.
  ValueOrThrow(TransactionsArea::Create(self, root, kTransactionsFirstBlock, kTransactionsRegionBlocks));
  ValueOrThrow(TransactionsArea::Create(self, root, kTransactionsFirstBlock + 1, kTransactionsRegionBlocks - 1));
}

Result<std::shared_ptr<QuotaArea>> QuotaArea::Create(std::shared_ptr<OrvelDevice> device,
                                                     const std::shared_ptr<QuotaArea>& parent, uint32_t blocks_count,
                                                     uint32_t log2_block_size, const Fragments& fragments) {
  if (!IsAreaBlockSize(log2_block_size)) return OrvelError::kAreaHeaderCorrupted;
  if (fragments.empty()) return OrvelError::kNotEnoughFreeSpace;
  std::shared_ptr<Block> header_block;
  if (parent) {
    // The header block is fresh space of the parent, of the quota's own block size (the size
    // it is loaded with when the quota is opened); there is nothing in it to read.
    auto block = parent->LoadMetadataBlock(fragments.front().first, log2_block_size, true);
    if (!block.has_value()) return block.error();
    header_block = std::move(*block);
  } else {
    header_block = device->block0();
    // Area block 1 must not lie inside block 0.
    if (header_block->Log2Size() != log2_block_size) return OrvelError::kAreaHeaderCorrupted;
  }
  auto plan = PlanQuota(*device, parent.get(), header_block->BlockNumber(), blocks_count, log2_block_size, fragments);
  if (!plan.has_value()) return plan.error();
  auto quota = std::make_shared<QuotaArea>(std::move(device), std::move(header_block));
  quota->Init(parent, blocks_count, log2_block_size, fragments);
  return quota;
}

void QuotaArea::Init(const std::shared_ptr<QuotaArea>& parent, uint32_t blocks_count, uint32_t log2_block_size,
                     const Fragments& fragments) {
  auto plan = ValueOrThrow(PlanQuota(*device_, parent.get(), FirstBlock(), blocks_count, log2_block_size, fragments));
  InitHeader(parent, blocks_count, log2_block_size);

  auto data = header_block_->MutableData();
  const std::size_t offset = HeaderOffset(FirstBlock());
  auto* header = MutableView<AreaHeader>(data, offset);
  header->is_quota = 1;
  header->root_directory_block = kNewRootDirectoryBlock;
  header->shadow_directory_block_1 = kNewShadowDirectory1Block;
  header->shadow_directory_block_2 = kNewShadowDirectory2Block;
  for (std::size_t i = 0; i < std::size(header->fragments) && i < fragments.size(); ++i)
    header->fragments[i] = AreaFragment{fragments[i].first, fragments[i].second};
  header->parent_log2_block_size = plan.parent_log2_block_size;
  header->remainder_in_parent_blocks = plan.uncovered_parent_blocks;

  auto* table = MutableView<QuotaFragmentTable>(data, offset + sizeof(AreaHeader));
  *table = QuotaFragmentTable{};
  table->capacity = QuotaFragmentTable::kCapacity;
  table->parent_log2_block_size = static_cast<uint16_t>(plan.parent_log2_block_size);
  for (std::size_t i = 0; i < QuotaFragmentTable::kCapacity && i < fragments.size(); ++i)
    table->fragments[i] = AreaFragment{fragments[i].first, fragments[i].second};

  for (uint32_t block : {kNewRootDirectoryBlock, kNewShadowDirectory1Block, kNewShadowDirectory2Block})
    WriteEmptyDirectory(*ValueOrThrow(LoadMetadataBlock(block, true)));

  auto allocator_block = ValueOrThrow(LoadMetadataBlock(kAllocatorBlock, true));
  auto allocator = std::make_shared<FreeBlocksAllocator>(shared_from_this(), std::move(allocator_block));
  if (!allocator->Init(plan.free_ranges)) throw OrvelException(OrvelError::kNotEnoughFreeSpace);
}

Result<std::shared_ptr<TransactionsArea>> TransactionsArea::Create(std::shared_ptr<OrvelDevice> device,
                                                                   const std::shared_ptr<Area>& parent, uint32_t block,
                                                                   uint32_t blocks_count) {
  // The header bears the IV value of the area it is loaded through.
  if (!parent) return OrvelError::kTransactionsAreaCorrupted;
  auto header_block = device->LoadMetadataBlock(*parent, block, 12, true);
  if (!header_block.has_value()) return header_block.error();
  auto area = std::make_shared<TransactionsArea>(std::move(device), std::move(*header_block));
  area->Init(parent, blocks_count);
  return area;
}

void TransactionsArea::Init(const std::shared_ptr<Area>& parent, uint32_t blocks_count) {
  InitHeader(parent, blocks_count, 12);
  MutableView<AreaHeader>(header_block_->MutableData(), HeaderOffset(FirstBlock()))->is_quota = 0;
}

}  // namespace orvel
