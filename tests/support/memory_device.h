#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "storage/device.h"

namespace testimage {

// A sector device in memory that counts its transfers and can be told to fail from one on. Any
// thread may transfer at once (the counts are kept under a lock; transfers of disjoint
// sectors touch disjoint bytes); read the counts once the transfers are over.
class MemoryDevice : public orvel::Device {
 public:
  MemoryDevice(uint32_t log2_sector_size, uint32_t sectors_count)
      : log2_sector_size_(log2_sector_size),
        sectors_count_(sectors_count),
        bytes_(std::size_t{sectors_count} << log2_sector_size) {}

  void ReadSectors(std::span<uint8_t> data, uint32_t first_sector, uint32_t /*count*/) override {
    {
      std::lock_guard lock(mutex_);
      if (Fails(reads, fail_read_at)) throw std::runtime_error("MemoryDevice: read failed");
      ++reads;
    }
    const std::size_t at = std::size_t{first_sector} << log2_sector_size_;
    if (at + data.size() > bytes_.size()) throw std::runtime_error("MemoryDevice: read out of range");
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at), data.size(), data.begin());
  }
  void WriteSectors(std::span<const uint8_t> data, uint32_t first_sector, uint32_t /*count*/) override {
    {
      std::lock_guard lock(mutex_);
      if (Fails(writes, fail_write_at)) throw std::runtime_error("MemoryDevice: write failed");
      ++writes;
    }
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
  // 1-based index of the first read (write) that throws, as do all after it, which are not
  // counted; 0: none.
  int fail_read_at = 0;
  int fail_write_at = 0;

 private:
  static bool Fails(int done, int fail_at) { return fail_at != 0 && done + 1 == fail_at; }

  std::mutex mutex_;  // guards the counts while transfers run
  uint32_t log2_sector_size_;
  uint32_t sectors_count_;
  std::vector<uint8_t> bytes_;
};

}  // namespace testimage
