#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "storage/area.h"
#include "storage/big_endian.h"
#include "storage/block.h"
#include "storage/result.h"

namespace orvel {

class BlocksDevice;
class Device;
class Directory;
class File;
class OrvelItem;
class QuotaArea;
class TransactionsArea;

// The record that follows the MetadataBlockHeader in block 0.
struct DeviceHeader {
  static constexpr uint8_t kVersion[4] = {0x01, 0x01, 0x08, 0x00};
  be32 iv;                          // the device's IV part
  uint8_t version[4];
  be16 format_mark;                 // 0x16A2 at formatting
  uint8_t reserved1[2];
  uint8_t root_directory[44];       // the root directory's item record
  be32 transactions_area_block;     // device block of the first transactions area header
  be32 transactions_area_blocks_count;
  uint8_t reserved2[8];
};
static_assert(sizeof(DeviceHeader) == 72);
static_assert(offsetof(DeviceHeader, version) == 4 && offsetof(DeviceHeader, root_directory) == 12);
static_assert(offsetof(DeviceHeader, transactions_area_block) == 56);

// Places in block 0.
inline constexpr std::size_t kDeviceHeaderOffset = 24;
inline constexpr std::size_t kRootDirectoryRecordOffset = kDeviceHeaderOffset + offsetof(DeviceHeader, root_directory);
inline constexpr std::size_t kVersionOffset = kDeviceHeaderOffset + offsetof(DeviceHeader, version);

// Whether a block 0 carries this system's version bytes.
inline bool HasOrvelVersion(std::span<const uint8_t> block0) {
  return block0.size() >= kVersionOffset + std::size(DeviceHeader::kVersion) &&
         std::equal(std::begin(DeviceHeader::kVersion), std::end(DeviceHeader::kVersion), block0.begin() + kVersionOffset);
}

// The opened volume: the block device and block 0, held for the volume's life.
class OrvelDevice : public std::enable_shared_from_this<OrvelDevice> {
 public:
  OrvelDevice(std::shared_ptr<BlocksDevice> blocks_device, std::shared_ptr<Block> block0);
  ~OrvelDevice();
  OrvelDevice(const OrvelDevice&) = delete;
  OrvelDevice& operator=(const OrvelDevice&) = delete;

  static Result<std::shared_ptr<OrvelDevice>> Open(std::shared_ptr<BlocksDevice> blocks_device);
  // Formats a new volume over the device: block 0 of 2^log2_root_block_size bytes, the root
  // quota over the first half of the device with blocks of that size, the two transactions
  // areas. kNotEnoughFreeSpace, with nothing written, when the device is too small for the
  // root quota's fixed blocks and the transactions region; kAreaHeaderCorrupted for a block
  // size other than 4 or 8 KiB; a failure to take block 0 is returned, later ones are thrown.
  static Result<std::shared_ptr<OrvelDevice>> Create(std::shared_ptr<BlocksDevice> blocks_device,
                                                     uint32_t log2_root_block_size = 13);
  static Result<std::shared_ptr<OrvelDevice>> Create(std::shared_ptr<Device> device,
                                                     std::optional<std::vector<uint8_t>> key,
                                                     uint32_t log2_root_block_size = 13);
  // Formats the volume over block 0, whose size is the root quota's block size. Throws
  // OrvelException when an area cannot be made.
  void Init();
  static Result<std::shared_ptr<OrvelDevice>> Open(std::shared_ptr<Device> device,
                                                   std::optional<std::vector<uint8_t>> key);
  void Flush();

  const DeviceHeader& header() const;
  std::shared_ptr<QuotaArea> GetRootArea();
  Result<std::shared_ptr<TransactionsArea>> GetTransactionsArea(bool second);

  // The IV value of device block `block` of `area`.
  uint32_t CalculateBlockIV(const Area& area, uint32_t block) const;
  Result<std::shared_ptr<Block>> LoadMetadataBlock(const Area& area, uint32_t block, uint32_t log2_size,
                                                   bool new_block);
  Result<std::shared_ptr<Block>> LoadDataBlock(const Area& area, uint32_t block, uint32_t log2_size,
                                               uint32_t data_size, HashRef hash_ref, bool encrypted, bool new_block);

  // The root directory, and slash-separated path lookups from it: empty when a component
  // is not found, OrvelException for any other failure, kDirectoryCorrupted among them for a
  // path that enters one directory twice.
  Result<std::shared_ptr<Directory>> GetRootDirectory();
  std::shared_ptr<Directory> GetDirectory(const std::string& path);
  std::shared_ptr<OrvelItem> GetItem(const std::string& path);
  std::shared_ptr<File> GetFile(const std::string& path);

  const std::shared_ptr<BlocksDevice>& blocks_device() const { return blocks_device_; }
  const std::shared_ptr<Block>& block0() const { return block0_; }

 private:
  std::shared_ptr<BlocksDevice> blocks_device_;
  std::shared_ptr<Block> block0_;
};

}  // namespace orvel
