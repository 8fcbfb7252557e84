#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "storage/device.h"

namespace orvel {

class Block;

// The 16-byte AES-CBC IV of one transfer: length rounded down to sectors, the block's
// IV value, the device's sectors count and its sector size, all big-endian.
std::array<uint8_t, 16> BlockIV(std::size_t length, uint32_t iv, uint32_t sectors_count, uint32_t log2_sector_size);

// SHA-1 over byte ranges taken in order.
std::array<uint8_t, 20> Sha1OfRanges(std::initializer_list<std::span<const uint8_t>> ranges);

// AES-128-CBC over whole blocks under the image key. Reads the device's geometry at every
// use, so that a geometry set by the probe after construction is taken into account. Any
// thread may use it: each transfer takes a keyed cipher pair of its own from a pool.
class BlockCipherContext {
 public:
  BlockCipherContext(std::shared_ptr<Device> device, std::vector<uint8_t> key);
  ~BlockCipherContext();
  void DecryptBlock(std::span<uint8_t> data, uint32_t iv);
  void EncryptBlock(std::span<uint8_t> data, uint32_t iv);

 private:
  struct Ciphers;
  class Lease;

  const std::shared_ptr<Device> device_;
  std::vector<uint8_t> key_;  // only read once constructed; cleared when the context goes
  std::mutex pool_mutex_;  // guards pool_
  // Keyed ciphers not in use; the pool grows to the number of transfers ever made at once.
  std::vector<std::unique_ptr<Ciphers>> pool_;
};

// Where one block lies and what its bytes must hash to: enough to read and check it apart
// from the block cache, on any thread. The hash is kept outside the block (a data block's).
struct BlockLocation {
  uint32_t block = 0;  // device block, 4 KiB units
  uint32_t log2_size = 12;
  uint32_t data_size = 0;  // meaningful bytes; the transfer is this rounded up to sectors
  uint32_t iv = 0;
  bool encrypted = true;
  std::array<uint8_t, 20> hash{};
};

// Whole encrypted, hashed blocks over a sector device, with the cache through which the
// users of one block number share one live Block. Block numbers count 4 KiB units.
// The transfers (ReadBlock, WriteBlock, ReadLocatedBlock) may run on several threads at once
// over a device whose transfers may; the cache has no lock and is used by one thread at a time.
class BlocksDevice {
 public:
  BlocksDevice(std::shared_ptr<Device> device, std::optional<std::vector<uint8_t>> key);
  virtual ~BlocksDevice();

  virtual void WriteBlock(uint32_t block, uint32_t size_in_4k_units, std::span<uint8_t> data,
                          std::span<uint8_t> hash, uint32_t iv, bool encrypted, bool recalc_hash);
  virtual bool ReadBlock(uint32_t block, uint32_t size_in_4k_units, std::span<uint8_t> data,
                         std::span<const uint8_t> hash, uint32_t iv, bool encrypted, bool check_hash);

  // Reads a located block into `buffer`, which holds exactly TransferSize(data size) bytes,
  // through the virtual ReadBlock; true when its hash matches. Safe on any thread as long as
  // ReadBlock is: the block cache is not touched.
  bool ReadLocatedBlock(const BlockLocation& location, std::span<uint8_t> buffer);
  // A block's data size rounded up to whole sectors: the length of its transfers.
  uint32_t TransferSize(uint32_t data_size) const;
  // Turns a block's plaintext, in place, into the bytes WriteBlock stores for it: encrypted
  // when `encrypted` is set and the device has a key, else as it is.
  void EncryptInPlace(std::span<uint8_t> data, uint32_t iv, bool encrypted);
  // Writes bytes already in their stored form from `block` on, whole sectors: blocks that lie
  // one after the other go to the sector device in one transfer.
  void WriteStored(uint32_t block, std::span<const uint8_t> data);

  // The stored hash is replaced by 0xFF bytes while hashing when it lies inside the data.
  static void CalculateHash(std::span<uint8_t> data, std::span<uint8_t> hash);
  static bool CheckHash(std::span<const uint8_t> data, std::span<const uint8_t> hash);

  // The live block of a number, or empty (also when the entry's block is already gone).
  std::shared_ptr<Block> GetCachedBlock(uint32_t block) const;
  void AddCachedBlock(uint32_t block, const std::shared_ptr<Block>& cached);
  void RemoveCachedBlock(uint32_t block);
  // Removes the entry only while it still stands for `cached`.
  void RemoveCachedBlock(uint32_t block, const Block* cached);
  // Writes back every dirty live block, repeating until a pass finds nothing dirty, since
  // a write-back marks the block that holds its hash dirty.
  void FlushCachedBlocks();

  uint64_t BlockToSector(uint32_t block) const;
  const std::shared_ptr<Device>& device() const { return device_; }
  bool HasKey() const { return cipher_ != nullptr; }

 private:
  struct CacheEntry {
    std::weak_ptr<Block> block;
    const Block* raw;
  };
  uint32_t CheckedFirstSector(uint32_t block) const;

  const std::shared_ptr<Device> device_;
  const std::unique_ptr<BlockCipherContext> cipher_;
  std::unordered_map<uint32_t, CacheEntry> cache_;
};

}  // namespace orvel
