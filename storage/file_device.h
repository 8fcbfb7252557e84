#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "storage/device.h"

namespace orvel {

// The image file on the host's file system. Transfers are positional reads and writes of the
// file descriptor, so any thread may make them at once: there is no shared file position.
class FileDevice : public Device {
 public:
  FileDevice(const std::string& path, uint32_t log2_sector_size, uint32_t sectors_count, bool read_only, bool create);
  ~FileDevice() override;
  FileDevice(const FileDevice&) = delete;
  FileDevice& operator=(const FileDevice&) = delete;

  void ReadSectors(std::span<uint8_t> data, uint32_t first_sector, uint32_t count) override;
  void WriteSectors(std::span<const uint8_t> data, uint32_t first_sector, uint32_t count) override;
  uint32_t SectorsCount() const override { return sectors_count_; }
  uint32_t Log2SectorSize() const override { return log2_sector_size_; }
  bool IsReadOnly() const override { return read_only_; }

  // Geometry corrections, used by the device probe before the device is shared.
  void SetLog2SectorSize(uint32_t log2_sector_size) { log2_sector_size_ = log2_sector_size; }
  void SetSectorsCount(uint32_t sectors_count) { sectors_count_ = sectors_count; }

  // Makes every write so far durable, and the file's name too when this device created it;
  // throws when the system cannot.
  void Sync();
  // Has the system start writing the byte range to the disk, without waiting for it, so that
  // a Sync later finds less to write. A failure here shows at the Sync.
  void StartWriteBack(uint64_t offset, uint64_t length);

  // The file's length in bytes.
  uint64_t FileLength() const;
  // The kind of the open file (S_IFREG, S_IFBLK, S_IFIFO, ...), as it is now.
  mode_t FileType() const;
  // Whether this device created the file (it did not exist when the device was made).
  bool Created() const { return created_; }

 private:
  // Range of the sectors that a transfer of `bytes` bytes really touches.
  bool InRange(uint64_t bytes, uint32_t first_sector, uint32_t count) const;

  int fd_ = -1;
  std::string directory_;  // that holds the file
  uint32_t log2_sector_size_;
  uint32_t sectors_count_;
  bool read_only_;
  bool created_ = false;
};

}  // namespace orvel
