#include "storage/file_device.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "storage/open_without_blocking.h"

namespace orvel {

namespace {

// Moves `size` bytes at `offset` with pread or pwrite, which may move fewer at a time; an
// error, or the end of a file shorter than its sectors count claims, throws `failure`.
template <typename Byte, typename Move>
void MoveAll(Byte* data, std::size_t size, off_t offset, Move move, const char* failure) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t moved = move(data + done, size - done, offset + static_cast<off_t>(done));
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) throw std::runtime_error(failure);
    done += static_cast<std::size_t>(moved);
  }
}

}  // namespace

FileDevice::FileDevice(const std::string& path, uint32_t log2_sector_size, uint32_t sectors_count, bool read_only,
                       bool create)
    : log2_sector_size_(log2_sector_size), sectors_count_(sectors_count), read_only_(read_only) {
  const int mode = read_only ? O_RDONLY : O_RDWR;
  fd_ = OpenWithoutBlocking(path.c_str(), mode);
  // Only a missing file is created, and never one that appeared meanwhile: an existing file
  // is never truncated. A read-only device creates nothing.
  if (fd_ < 0 && errno == ENOENT && create && !read_only) {
    fd_ = OpenWithoutBlocking(path.c_str(), mode | O_CREAT | O_EXCL, 0666);
    if (fd_ >= 0) created_ = true;
    else if (errno == EEXIST) fd_ = OpenWithoutBlocking(path.c_str(), mode);
  }
  if (fd_ < 0) throw std::runtime_error("FileDevice: Failed to open file");
  if (created_) {
    // A path that cannot be made absolute leaves the directory empty: Sync then fails.
    std::error_code error;
    directory_ = std::filesystem::absolute(path, error).parent_path().string();
  }
  if (log2_sector_size < 9) {
    ::close(fd_);
    throw std::runtime_error("FileDevice: Invalid sector size (<512)");
  }
  // Enough for the probe's first reads of block 0; the probe sets the real count.
  if (sectors_count == 0) sectors_count_ = 16;
}

FileDevice::~FileDevice() { ::close(fd_); }

bool FileDevice::InRange(uint64_t bytes, uint32_t first_sector, uint32_t count) const {
  const uint64_t sector_size = uint64_t{1} << log2_sector_size_;
  const uint64_t covered = std::max<uint64_t>(count, (bytes + sector_size - 1) / sector_size);
  return first_sector < sectors_count_ && uint64_t{first_sector} + covered <= sectors_count_;
}

void FileDevice::ReadSectors(std::span<uint8_t> data, uint32_t first_sector, uint32_t count) {
  if (!InRange(data.size(), first_sector, count)) throw std::runtime_error("FileDevice: Read out of file.");
  MoveAll(
      data.data(), data.size(), static_cast<off_t>(uint64_t{first_sector} << log2_sector_size_),
      [this](uint8_t* at, std::size_t n, off_t offset) { return ::pread(fd_, at, n, offset); },
      "FileDevice: Failed to read from file.");
}

void FileDevice::WriteSectors(std::span<const uint8_t> data, uint32_t first_sector, uint32_t count) {
  if (read_only_) throw std::runtime_error("FileDevice: Can't write - read only mode");
  if (!InRange(data.size(), first_sector, count)) throw std::runtime_error("FileDevice: Write out of file.");
  if (data.size() < (uint64_t{count} << log2_sector_size_))
    throw std::runtime_error("FileDevice: Not enough data for writing.");
  MoveAll(
      data.data(), data.size(), static_cast<off_t>(uint64_t{first_sector} << log2_sector_size_),
      [this](const uint8_t* at, std::size_t n, off_t offset) { return ::pwrite(fd_, at, n, offset); },
      "FileDevice: Failed to write to file.");
}

void FileDevice::Sync() {
  if (::fdatasync(fd_) != 0) throw std::runtime_error("FileDevice: Failed to sync file.");
  if (!created_) return;
  // A new file's name lives in its directory, which has its own blocks to write.
  const int directory = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const bool synced = directory >= 0 && ::fsync(directory) == 0;
  if (directory >= 0) ::close(directory);
  if (!synced) throw std::runtime_error("FileDevice: Failed to sync file.");
}

void FileDevice::StartWriteBack(uint64_t offset, uint64_t length) {
  ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

uint64_t FileDevice::FileLength() const {
  // The end is where a block device ends too, whose st_size is 0; transfers are positional, so
  // moving the file position disturbs none of them.
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  return end > 0 ? static_cast<uint64_t>(end) : 0;
}

mode_t FileDevice::FileType() const {
  struct stat st {};
  return ::fstat(fd_, &st) == 0 ? st.st_mode & S_IFMT : 0;
}

}  // namespace orvel
