#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "storage/big_endian.h"
#include "storage/block.h"
#include "storage/blocks_device.h"
#include "storage/result.h"

namespace orvel {

class OrvelDevice;

struct AreaFragment {
  be32 start;
  be32 count;
};
static_assert(sizeof(AreaFragment) == 8);

// The record that describes an area, in its first block after the MetadataBlockHeader
// (or after the DeviceHeader in block 0, for the root area).
struct AreaHeader {
  be32 iv;                        // the area's IV part
  be32 blocks_count;              // size in area blocks
  be32 root_directory_block;      // quota areas: area blocks of the directory root blocks
  be32 shadow_directory_block_1;
  be32 shadow_directory_block_2;
  uint8_t depth;                  // 0 without parent, else the parent's depth + 1
  uint8_t log2_block_size;        // 12 or 13
  uint8_t log2_block_size_3;      // L + 3
  uint8_t log2_block_size_6;      // L + 6
  uint8_t is_quota;
  uint8_t reserved;
  be16 remainder_in_parent_blocks;  // size in parent blocks minus the fragments' counts, mod 2^16
  AreaFragment fragments[8];
  be32 parent_log2_block_size;
};
static_assert(sizeof(AreaHeader) == 96);
static_assert(offsetof(AreaHeader, depth) == 20 && offsetof(AreaHeader, log2_block_size) == 21);
static_assert(offsetof(AreaHeader, is_quota) == 24 && offsetof(AreaHeader, remainder_in_parent_blocks) == 26);
static_assert(offsetof(AreaHeader, fragments) == 28 && offsetof(AreaHeader, parent_log2_block_size) == 92);

// A region of the volume with an AreaHeader in its first block. It translates its own block
// numbers to device blocks and loads its blocks with the IV values that belong to it.
class Area {
 public:
  Area(std::shared_ptr<OrvelDevice> device, std::shared_ptr<Block> header_block);
  virtual ~Area() = default;

  // Offset of the AreaHeader in a first block: 96 in block 0, else 24.
  static std::size_t HeaderOffset(uint32_t first_block);
  // Whether a loaded first block holds an area header that can be used: its block-size byte
  // is 12 or 13.
  static bool IsUsableHeaderBlock(const Block& block);

  uint32_t FirstBlock() const { return header_block_->BlockNumber(); }
  const AreaHeader& header() const;
  uint32_t Log2BlockSize() const { return header().log2_block_size; }
  uint32_t BlocksCount() const { return header().blocks_count.get(); }

  Result<std::shared_ptr<Block>> LoadMetadataBlock(uint32_t area_block, bool new_block);
  Result<std::shared_ptr<Block>> LoadMetadataBlock(uint32_t area_block, uint32_t log2_size, bool new_block);
  Result<std::shared_ptr<Block>> LoadDataBlock(uint32_t area_block, uint32_t log2_size, uint32_t data_size,
                                               HashRef hash_ref, bool encrypted, bool new_block);
  // Where a data block of the area lies on the device, with its IV value; nothing is read and
  // the hash is left for the caller to fill. kBlockBadHash for a block outside the area.
  Result<BlockLocation> LocateDataBlock(uint32_t area_block, uint32_t log2_size, uint32_t data_size,
                                        bool encrypted) const;
  Result<std::shared_ptr<Area>> GetChildArea(uint32_t area_block, uint32_t log2_size);

  // Writes a fresh header (random IV part) into the header block.
  void InitHeader(const std::shared_ptr<Area>& parent, uint32_t blocks_count, uint32_t log2_block_size);

  const std::shared_ptr<OrvelDevice>& device() const { return device_; }
  const std::shared_ptr<Block>& header_block() const { return header_block_; }

  // The device block of an area block, when a block of log2_size bytes there lies inside
  // the area.
  std::optional<uint32_t> ToDeviceBlock(uint32_t area_block, uint32_t log2_size) const;

 protected:
  // The first block of an area inside this one, loaded and checked to hold a usable header;
  // kAreaHeaderCorrupted otherwise. Block 0 is refused: child areas lie after this area's
  // header block, and block 0 is that block itself.
  Result<std::shared_ptr<Block>> LoadChildHeaderBlock(uint32_t area_block, uint32_t log2_size);

  std::shared_ptr<OrvelDevice> device_;
  std::shared_ptr<Block> header_block_;
};

// A draw from the system's random device through a minimal-standard generator.
uint32_t RandomIVPart();

}  // namespace orvel
