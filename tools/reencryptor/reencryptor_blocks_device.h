#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "storage/blocks_device.h"

// What is remembered of one block read: enough to read it again.
struct BlockRecord {
  uint32_t data_size;  // bytes read, a whole number of sectors
  uint32_t size_in_4k_units;
  uint32_t iv;
  bool encrypted;
};

// A block device that records every block read through it, so that the blocks a volume walk
// reached can be copied, re-encrypted, to another device.
class ReencryptorBlocksDevice : public orvel::BlocksDevice {
 public:
  using BlocksDevice::BlocksDevice;

  bool ReadBlock(uint32_t block, uint32_t size_in_4k_units, std::span<uint8_t> data, std::span<const uint8_t> hash,
                 uint32_t iv, bool encrypted, bool check_hash) override;

  // Refuses, before anything is written, recorded blocks whose ranges run into the next one.
  void CheckRecordsDisjoint() const;
  // Reads every recorded block once more, decrypted with this device's key, and writes it
  // through `output`, encrypted with its key, in ascending block order. `written` counts the
  // blocks already written, also when a transfer fails.
  void Reencrypt(const std::shared_ptr<orvel::BlocksDevice>& output, uint64_t& written);

  const std::map<uint32_t, BlockRecord>& records() const { return records_; }
  uint64_t recorded_bytes() const { return recorded_bytes_; }

 private:
  std::map<uint32_t, BlockRecord> records_;
  uint64_t recorded_bytes_ = 0;
};
