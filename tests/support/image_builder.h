#pragma once

// Declarative builder of Orvel test images. A test describes the volume it
// needs in a VolumePlan; BuildImage lays the blocks out byte by byte (headers,
// directory tries, item records, file data, hashes, IVs, encryption) without
// any of the library's code, writes the key files beside the image and returns
// an Image that knows where every area, record and block lies, what a reader
// should find, and can read back or damage any block.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/area_block_allocator.h"
#include "support/block_writer.h"
#include "support/byte_patch.h"
#include "support/directory_plan.h"
#include "support/file_contents.h"
#include "support/item_record.h"
#include "support/key_files.h"
#include "support/orvel_layout.h"
#include "support/temp_dir.h"
#include "support/trie_block.h"
#include "support/volume_contents.h"

namespace testimage {

// A run of the parent area's blocks given to a quota (device blocks for the root quota).
struct Fragment {
  uint32_t start = 0;
  uint32_t count = 0;
};

// A quota area below another quota.
struct QuotaPlan {
  uint32_t parent_area_block = 0;   // its header block, in the parent's area blocks
  uint32_t log2_block_size = 12;    // 12 or 13; also the size of its header block
  uint32_t blocks_count = 0;        // in its own blocks
  uint32_t iv_part = 0;
  // In the parent's blocks. Empty: one fragment from the header block on,
  // covering the quota's whole size.
  std::vector<Fragment> fragments{};
  std::array<uint32_t, 3> directory_blocks{3, 4, 5};  // root, shadow 1, shadow 2
  std::vector<QuotaPlan> children{};
  uint32_t block_flags = 0;         // flags word of the header block
  std::vector<BytePatch> header_patches{};
  // Its directory trees, in its own blocks: the root directory at
  // directory_blocks[0] and the two shadow directories (no record of their
  // own) at [1] and [2]. The builder places every other directory block,
  // indirect block and data block from block 6 on, around the fixed blocks
  // 0 to 5, its children's fragments and reserved_blocks.
  DirectoryPlan root_directory{};
  std::array<DirectoryPlan, 2> shadow_directories{};
  std::vector<BlockRange> reserved_blocks{};
};

// One of the two transactions areas; their headers lie at the region's first
// device block and the next one.
struct TransactionsAreaPlan {
  bool present = true;              // false leaves the header block unwritten (zeros)
  uint32_t iv_part = 0;
  // Default: from its header block to the end of the transactions region.
  std::optional<uint32_t> blocks_count{};
  std::vector<BytePatch> header_patches{};
};

struct VolumePlan {
  ImageType type = ImageType::kUsb;
  uint32_t key_seed = 1;
  uint32_t log2_sector_size = 9;          // 9 (512 bytes) to 12 (4096 bytes)
  uint32_t root_log2_block_size = 13;     // 12 or 13: block 0 and the root area's blocks
  uint32_t device_blocks = 0x4000;        // image length in 4 KiB blocks (a sparse file)
  uint32_t device_iv_part = 0x8BADF00D;
  uint32_t root_iv_part = 0x0DEFACED;
  // Default: the whole device, in root blocks.
  std::optional<uint32_t> root_blocks_count{};
  // Device blocks. Empty: one fragment from block 0 covering the root's size.
  std::vector<Fragment> root_fragments{};
  std::array<uint32_t, 3> root_directory_blocks{3, 4, 5};
  // Default: directory | quota | the block-size code of root_log2_block_size
  // (0xE0000000 for 8 KiB, 0xC0000000 for 4 KiB).
  std::optional<uint32_t> root_directory_flags{};
  uint32_t transactions_block = 12;       // header of the first transactions area
  uint32_t transactions_blocks = 4084;    // length of the transactions region
  std::array<TransactionsAreaPlan, 2> transactions{
      {TransactionsAreaPlan{true, 0x7A5C0001}, TransactionsAreaPlan{true, 0x7A5C0002}}};
  std::vector<QuotaPlan> quotas{};        // children of the root quota
  std::array<uint8_t, 4> version = layout::device_header::kVersionBytes;
  uint32_t block0_flags = 0;
  std::vector<BytePatch> block0_patches{};
  // The root quota's directory trees, as for a QuotaPlan; its blocks are
  // placed around the transactions region as well.
  DirectoryPlan root_directory{};
  std::array<DirectoryPlan, 2> root_shadow_directories{};
  std::vector<BlockRange> root_reserved_blocks{};
};

// IV value of a block of an area: (device IV part XOR area IV part) plus the
// block's distance from the area's first block in sectors, modulo 2^32.
uint32_t AreaIvValue(uint32_t combination, uint32_t area_first_block, uint32_t device_block,
                     uint32_t log2_sector_size);
// Device block of an area block: area blocks are 1 << (log2_block_size - 12) device blocks.
uint32_t AreaDeviceBlock(uint32_t area_first_block, uint32_t log2_block_size,
                         uint32_t area_block);

// Where a built area lies and how its header block is stored.
struct AreaInfo {
  uint32_t first_block = 0;         // device block of its header block
  uint32_t log2_block_size = 12;
  uint32_t iv_part = 0;
  size_t header_offset = 0;         // of its area header inside the header block
  uint32_t header_log2_size = 12;   // size of the header block as it is loaded
  uint32_t header_iv_value = 0;     // the header block is loaded through the parent
  int parent = -1;                  // index in Image::quotas; -1 for the root quota

  uint32_t DeviceBlock(uint32_t area_block) const {
    return AreaDeviceBlock(first_block, log2_block_size, area_block);
  }
};

struct Image {
  std::filesystem::path path{};
  KeyFiles keys{};
  VolumePlan plan{};
  uint32_t sectors_count = 0;       // in every block's IV: file length / sector size
  // [0] is the root quota, then the quotas of plan.quotas depth first, each
  // before its children.
  std::vector<AreaInfo> quotas{};
  std::array<AreaInfo, 2> transactions{};
  std::vector<QuotaContents> contents{};   // per quota, as quotas
  std::vector<DirectoryInfo> directories{};
  std::vector<EntryInfo> entries{};        // every quota's, shadow directories' included

  // By exact path (stored case); throw std::out_of_range when there is none.
  const EntryInfo& FindEntry(const std::string& entry_path) const;
  const DirectoryInfo& FindDirectory(const std::string& directory_path) const;

  // A writer over the image with its key and geometry, for blocks the builder
  // does not know yet.
  BlockWriter Writer() const;

  uint32_t Combination(const AreaInfo& area) const { return plan.device_iv_part ^ area.iv_part; }
  uint32_t IvValue(const AreaInfo& area, uint32_t device_block) const;

  // Decrypted plaintext (when encrypted and the image has a key) of length
  // bytes rounded up to whole sectors.
  std::vector<uint8_t> ReadBlock(uint32_t device_block, uint32_t length, uint32_t iv_value,
                                 bool encrypted = true) const;
  std::vector<uint8_t> ReadBlock0() const;
  std::vector<uint8_t> ReadHeaderBlock(const AreaInfo& area) const;
  // A metadata block of an area, loaded with the area's IV values.
  std::vector<uint8_t> ReadAreaBlock(const AreaInfo& area, uint32_t area_block,
                                     uint32_t log2_size) const;

  // XORs mask into one stored (encrypted) byte of a device block.
  void FlipStoredByte(uint32_t device_block, size_t offset_in_block, uint8_t mask = 0x01);
  void RewriteMetadataBlock(uint32_t device_block, uint32_t log2_size, uint32_t iv_value,
                            std::vector<uint8_t> plaintext, bool fix_hash = true);
  void RewriteHeaderBlock(const AreaInfo& area, std::vector<uint8_t> plaintext,
                          bool fix_hash = true);

  // A metadata block where the builder reports one (a directory block, the
  // block of a record, an indirect block).
  std::vector<uint8_t> ReadBlock(const BlockLocation& block) const;
  void RewriteBlock(const BlockLocation& block, std::vector<uint8_t> plaintext,
                    bool fix_hash = true);
  // Lays patches over the block's plaintext and writes it back.
  void PatchBlock(const BlockLocation& block, const std::vector<BytePatch>& patches,
                  bool fix_hash = true);
  // Patches an entry's record, offsets from the record's first byte.
  void PatchRecord(const EntryInfo& entry, const std::vector<BytePatch>& patches,
                   bool fix_hash = true);
  // Points an entry's record at the root block of a directory of the same quota, as a
  // hostile image may have it: a record naming its own directory or an ancestor.
  void PointRecordAt(const EntryInfo& entry, const DirectoryInfo& directory);
};

// Builds dir/name as a sparse file of plan.device_blocks * 4096 bytes holding
// block 0, the two transactions area headers, every quota header and every
// quota's directory trees and files, plus the key files <stem of name>_otp.bin
// and <stem of name>_seeprom.bin in dir. Throws std::invalid_argument for a
// plan it cannot lay out (sizes out of range, blocks beyond the device or a
// quota, two structures on one block, names that clash once folded).
Image BuildImage(const VolumePlan& plan, const std::filesystem::path& dir,
                 const std::string& name = "image.bin");

}  // namespace testimage
