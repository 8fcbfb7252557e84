#include "tools/reencryptor/reencryptor_blocks_device.h"

#include <fmt/core.h>

#include <stdexcept>

bool ReencryptorBlocksDevice::ReadBlock(uint32_t block, uint32_t size_in_4k_units, std::span<uint8_t> data,
                                        std::span<const uint8_t> hash, uint32_t iv, bool encrypted, bool check_hash) {
  if (!BlocksDevice::ReadBlock(block, size_in_4k_units, data, hash, iv, encrypted, check_hash)) return false;
  // The last successful read of a block wins.
  const BlockRecord record{static_cast<uint32_t>(data.size()), size_in_4k_units, iv, encrypted};
  auto [it, inserted] = records_.try_emplace(block, record);
  if (!inserted) {
    recorded_bytes_ -= it->second.data_size;
    it->second = record;
  }
  recorded_bytes_ += record.data_size;
  return true;
}

void ReencryptorBlocksDevice::CheckRecordsDisjoint() const {
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    auto next = std::next(it);
    if (next == records_.end()) break;
    const uint64_t end = uint64_t{it->first} + (uint64_t{it->second.data_size} + 4095) / 4096;
    if (end > next->first)
      throw std::runtime_error(fmt::format("Recorded blocks overlap: block 0x{:08x} runs into block 0x{:08x}",
                                           it->first, next->first));
  }
}

void ReencryptorBlocksDevice::Reencrypt(const std::shared_ptr<orvel::BlocksDevice>& output, uint64_t& written) {
  const double total = static_cast<double>(recorded_bytes_);
  constexpr double kGiB = 1.0 / (1 << 30);
  uint64_t done = 0;
  std::vector<uint8_t> buffer;
  for (const auto& [block, record] : records_) {
    buffer.resize(record.data_size);  // the read fills it whole
    // Called directly: the copy's own reads are not recorded.
    BlocksDevice::ReadBlock(block, record.size_in_4k_units, buffer, {}, record.iv, record.encrypted, false);
    output->WriteBlock(block, record.size_in_4k_units, buffer, {}, record.iv, record.encrypted, false);
    ++written;
    done += record.data_size;
    fmt::print("Reencrypting: {: 6.2f}/{:.2f} GB [{:.2f}%]\r", static_cast<double>(done) * kGiB, total * kGiB,
               static_cast<double>(done) / total * 100);
  }
}
