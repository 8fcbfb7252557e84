#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "storage/device.h"

namespace testimage {

// A sector device in memory that counts its transfers and can be told to fail one.
class MemoryDevice : public orvel::Device {
 public:
  MemoryDevice(uint32_t log2_sector_size, uint32_t sectors_count)
      : log2_sector_size_(log2_sector_size),
        sectors_count_(sectors_count),
        bytes_(std::size_t{sectors_count} << log2_sector_size) {}

  void ReadSectors(std::span<uint8_t> data, uint32_t first_sector, uint32_t /*count*/) override {
    ++reads;
    const std::size_t at = std::size_t{first_sector} << log2_sector_size_;
    if (at + data.size() > bytes_.size()) throw std::runtime_error("MemoryDevice: read out of range");
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at), data.size(), data.begin());
  }
  void WriteSectors(std::span<const uint8_t> data, uint32_t first_sector, uint32_t /*count*/) override {
    if (fail_write_at != 0 && writes + 1 == fail_write_at) throw std::runtime_error("MemoryDevice: write failed");
    ++writes;
    const std::size_t at = std::size_t{first_sector} << log2_sector_size_;
    if (at + data.size() > bytes_.size()) throw std::runtime_error("MemoryDevice: write out of range");
    std::copy(data.begin(), data.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
  }
  uint32_t SectorsCount() const override { return sectors_count_; }
  uint32_t Log2SectorSize() const override { return log2_sector_size_; }
  bool IsReadOnly() const override { return false; }

  void SetSectorsCount(uint32_t count) { sectors_count_ = count; }
  std::vector<uint8_t>& bytes() { return bytes_; }

  int reads = 0;
  int writes = 0;
  int fail_write_at = 0;  // 1-based index of the write that throws; 0: none

 private:
  uint32_t log2_sector_size_;
  uint32_t sectors_count_;
  std::vector<uint8_t> bytes_;
};

}  // namespace testimage
