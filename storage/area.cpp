/*
 * Translates block numbers counted from an area's first block into 4 KiB device block numbers,
 * then hands them to the device to load or describe the block. Block size and block count are read
 * from the header block at each use, so a change to that buffer takes effect at once. Every load
 * or locate call passes the same bounds check first, and a block outside the area gives an error
 * before any read. A child area is built only after its first block has been loaded and checked.
 */
#include "storage/area.h"

#include <random>

#include "storage/orvel_device.h"

namespace orvel {

Area::Area(std::shared_ptr<OrvelDevice> device, std::shared_ptr<Block> header_block)
    : device_(std::move(device)), header_block_(std::move(header_block)) {}

std::size_t Area::HeaderOffset(uint32_t first_block) { return first_block == 0 ? 96 : 24; }

bool Area::IsUsableHeaderBlock(const Block& block) {
  const std::size_t offset = HeaderOffset(block.BlockNumber());
  // View does not check bounds, so the size is tested first: block 0 needs 96 + 96 = 192 bytes,
  // any other block 24 + 96 = 120.
  if (block.DataSize() < offset + sizeof(AreaHeader)) return false;
  const uint8_t log2 = View<AreaHeader>(block.Data(), offset)->log2_block_size;
  return log2 == 12 || log2 == 13;
}

// The reference points into the header block's buffer, so it must not be kept across a resize of
// that block.
const AreaHeader& Area::header() const {
  return *View<AreaHeader>(header_block_->Data(), HeaderOffset(FirstBlock()));
}

std::optional<uint32_t> Area::ToDeviceBlock(uint32_t area_block, uint32_t log2_size) const {
  const uint32_t log2_block_size = Log2BlockSize();
  // The constructor accepts a header block unchecked, so the size byte is tested here; a value
  // below 12 would make the unsigned subtraction wrap.
  if (log2_block_size < 12 || log2_block_size > 13 || log2_size < 12 || log2_size > 16) return std::nullopt;
  const uint32_t shift = log2_block_size - 12;
  const uint64_t units = uint64_t{1} << (log2_size - 12);
  // With 8 KiB area blocks (shift 1), area block 5 starts at unit 10. A 16 KiB load there spans 4
  // units, so the area needs at least 7 blocks; a first block of 100 gives device block 110.
  const uint64_t offset = uint64_t{area_block} << shift;
  // Everything is counted in 64 bits: a block beyond the area, or beyond the 32-bit device
  // numbering, must not wrap round to some other block.
  if (offset + units > (uint64_t{BlocksCount()} << shift)) return std::nullopt;
  const uint64_t device_block = FirstBlock() + offset;
  if (device_block + units > (uint64_t{1} << 32)) return std::nullopt;
  return static_cast<uint32_t>(device_block);
}

Result<std::shared_ptr<Block>> Area::LoadMetadataBlock(uint32_t area_block, bool new_block) {
  return LoadMetadataBlock(area_block, Log2BlockSize(), new_block);
}

Result<std::shared_ptr<Block>> Area::LoadMetadataBlock(uint32_t area_block, uint32_t log2_size, bool new_block) {
  auto device_block = ToDeviceBlock(area_block, log2_size);
  if (!device_block) return OrvelError::kBlockBadHash;
  return device_->LoadMetadataBlock(*this, *device_block, log2_size, new_block);
}

Result<std::shared_ptr<Block>> Area::LoadDataBlock(uint32_t area_block, uint32_t log2_size, uint32_t data_size,
                                                   HashRef hash_ref, bool encrypted, bool new_block) {
  auto device_block = ToDeviceBlock(area_block, log2_size);
  if (!device_block) return OrvelError::kBlockBadHash;
  return device_->LoadDataBlock(*this, *device_block, log2_size, data_size, std::move(hash_ref), encrypted,
                                new_block);
}

Result<BlockLocation> Area::LocateDataBlock(uint32_t area_block, uint32_t log2_size, uint32_t data_size,
                                            bool encrypted) const {
  auto device_block = ToDeviceBlock(area_block, log2_size);
  // ToDeviceBlock has already limited log2_size to 12..16 when the right-hand test shifts by it.
  if (!device_block || data_size > (uint32_t{1} << log2_size)) return OrvelError::kBlockBadHash;
  return BlockLocation{.block = *device_block,
                       .log2_size = log2_size,
                       .data_size = data_size,
                       .iv = device_->CalculateBlockIV(*this, *device_block),
                       .encrypted = encrypted};
}

Result<std::shared_ptr<Block>> Area::LoadChildHeaderBlock(uint32_t area_block, uint32_t log2_size) {
  if (area_block == 0) return OrvelError::kAreaHeaderCorrupted;
  auto block = LoadMetadataBlock(area_block, log2_size, false);
  if (!block.has_value() || !IsUsableHeaderBlock(**block)) return OrvelError::kAreaHeaderCorrupted;
  return block;
}

Result<std::shared_ptr<Area>> Area::GetChildArea(uint32_t area_block, uint32_t log2_size) {
  auto block = LoadChildHeaderBlock(area_block, log2_size);
  if (!block.has_value()) return block.error();
  return std::make_shared<Area>(device_, std::move(*block));
}

uint32_t RandomIVPart() {
  std::random_device device("default");
  const uint32_t value = device();
  // The generator's state must lie in 1..2147483646, so the value is reduced by the modulus and a
  // remainder of 0 becomes 1.
  const uint32_t seed = value % 2147483647u;
  std::minstd_rand0 generator(seed == 0 ? 1 : seed);
  return std::uniform_int_distribution<uint32_t>(0, UINT32_MAX)(generator);
}

void Area::InitHeader(const std::shared_ptr<Area>& parent, uint32_t blocks_count, uint32_t log2_block_size) {
  const uint32_t iv = RandomIVPart();
  // MutableData marks the header block dirty, which is what gets the new fields written at its
  // next flush or release.
  auto data = header_block_->MutableData();
  auto* header = MutableView<AreaHeader>(data, HeaderOffset(FirstBlock()));
  *header = AreaHeader{};
  header->iv = iv;
  header->blocks_count = blocks_count;
  header->depth = parent ? static_cast<uint8_t>(parent->header().depth + 1) : 0;
  header->log2_block_size = static_cast<uint8_t>(log2_block_size);
  header->log2_block_size_3 = static_cast<uint8_t>(log2_block_size + 3);
  header->log2_block_size_6 = static_cast<uint8_t>(log2_block_size + 6);
}

}  // namespace orvel
