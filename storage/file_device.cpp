#include "storage/file_device.h"

#include <algorithm>
#include <stdexcept>

namespace orvel {

FileDevice::FileDevice(const std::string& path, uint32_t log2_sector_size, uint32_t sectors_count, bool read_only,
                       bool create)
    : file_(std::make_unique<std::fstream>()),
      log2_sector_size_(log2_sector_size),
      sectors_count_(sectors_count),
      read_only_(read_only) {
  std::ios::openmode mode = std::ios::binary | std::ios::in;
  if (!read_only) mode |= std::ios::out;
  // Transfers are whole sectors at scattered offsets: a stream buffer would only read each
  // block into itself first (and read it again after the next seek).
  file_->rdbuf()->pubsetbuf(nullptr, 0);
  file_->open(path, mode);
  if (!file_->is_open() && create) file_->open(path, mode | std::ios::trunc);
  if (!file_->is_open()) throw std::runtime_error("FileDevice: Failed to open file");
  if (log2_sector_size < 9) throw std::runtime_error("FileDevice: Invalid sector size (<512)");
  // Enough for the probe's first reads of block 0; the probe sets the real count.
  if (sectors_count == 0) sectors_count_ = 16;
}

bool FileDevice::InRange(uint64_t bytes, uint32_t first_sector, uint32_t count) const {
  const uint64_t sector_size = uint64_t{1} << log2_sector_size_;
  const uint64_t covered = std::max<uint64_t>(count, (bytes + sector_size - 1) / sector_size);
  return first_sector < sectors_count_ && uint64_t{first_sector} + covered <= sectors_count_;
}

void FileDevice::ReadSectors(std::span<uint8_t> data, uint32_t first_sector, uint32_t count) {
  if (!InRange(data.size(), first_sector, count)) throw std::runtime_error("FileDevice: Read out of file.");
  std::lock_guard lock(mutex_);
  // A failed transfer must not poison the ones that follow.
  file_->clear();
  file_->seekg(static_cast<std::streamoff>(uint64_t{first_sector} << log2_sector_size_));
  file_->read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (!*file_ || static_cast<std::size_t>(file_->gcount()) != data.size()) {
    file_->clear();
    throw std::runtime_error("FileDevice: Failed to read from file.");
  }
}

void FileDevice::WriteSectors(std::span<const uint8_t> data, uint32_t first_sector, uint32_t count) {
  if (read_only_) throw std::runtime_error("FileDevice: Can't write - read only mode");
  if (!InRange(data.size(), first_sector, count)) throw std::runtime_error("FileDevice: Write out of file.");
  if (data.size() < (uint64_t{count} << log2_sector_size_))
    throw std::runtime_error("FileDevice: Not enough data for writing.");
  std::lock_guard lock(mutex_);
  file_->clear();
  file_->seekp(static_cast<std::streamoff>(uint64_t{first_sector} << log2_sector_size_));
  file_->write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  if (file_->bad() || file_->fail()) {
    file_->clear();
    throw std::runtime_error("FileDevice: Failed to write to file.");
  }
}

void FileDevice::Flush() {
  std::lock_guard lock(mutex_);
  file_->clear();
  file_->flush();
  if (file_->bad() || file_->fail()) {
    file_->clear();
    throw std::runtime_error("FileDevice: Failed to write to file.");
  }
}

uint64_t FileDevice::FileLength() {
  std::lock_guard lock(mutex_);
  file_->clear();
  file_->seekg(0, std::ios::end);
  auto end = file_->tellg();
  file_->clear();
  return end < 0 ? 0 : static_cast<uint64_t>(end);
}

}  // namespace orvel
