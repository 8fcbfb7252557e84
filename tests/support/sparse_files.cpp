/*
 * Copies and compares files by visiting just the regions that hold data, as lseek reports them.
 * DataRegionsOf lists those regions for the public functions, and ReadAt fetches the bytes in
 * pieces of at most kChunk, so memory use does not grow with the file.
 */
#include "support/sparse_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

namespace testimage {
namespace {

class OpenFile {
 public:
  // The mode matters just for opens that create the file. When this throws, the destructor does
  // not run, so no invalid descriptor is closed.
  OpenFile(const std::filesystem::path& path, int flags) : fd_(open(path.c_str(), flags | O_CLOEXEC, 0644)) {
    if (fd_ < 0) throw std::runtime_error("testimage: cannot open " + path.string());
  }
  ~OpenFile() { close(fd_); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Regions come in ascending order as begin and end. The last may reach past `length`, or lie
// wholly beyond it, when the file is longer.
std::vector<std::pair<uint64_t, uint64_t>> DataRegionsOf(int fd, uint64_t length) {
  std::vector<std::pair<uint64_t, uint64_t>> regions;
  for (off_t at = 0; static_cast<uint64_t>(at) < length;) {
    const off_t data = lseek(fd, at, SEEK_DATA);
    if (data < 0) break;  // no data from here on
    // The end of a file counts as a hole, so a region reaching it still gets an end.
    const off_t hole = lseek(fd, data, SEEK_HOLE);
    regions.emplace_back(static_cast<uint64_t>(data), static_cast<uint64_t>(hole));
    at = hole;
  }
  return regions;
}

// Goes on after short reads. The range must lie inside the file, since reaching its end throws.
std::vector<uint8_t> ReadAt(int fd, uint64_t offset, size_t length) {
  std::vector<uint8_t> bytes(length);
  size_t done = 0;
  while (done < length) {
    const ssize_t got = pread(fd, bytes.data() + done, length - done, static_cast<off_t>(offset + done));
    if (got <= 0) throw std::runtime_error("testimage: read failed");
    done += static_cast<size_t>(got);
  }
  return bytes;
}

constexpr uint64_t kChunk = 1 << 20;

}  // namespace

std::vector<std::pair<uint64_t, uint64_t>> DataRegions(const std::filesystem::path& path) {
  OpenFile file(path, O_RDONLY);
  return DataRegionsOf(file.fd(), std::filesystem::file_size(path));
}

// The two paths must name different files, as opening the target empties it.
void SparseCopy(const std::filesystem::path& from, const std::filesystem::path& to) {
  const uint64_t length = std::filesystem::file_size(from);
  OpenFile source(from, O_RDONLY);
  OpenFile target(to, O_WRONLY | O_CREAT | O_TRUNC);
  for (const auto& [begin, end] : DataRegionsOf(source.fd(), length)) {
    for (uint64_t at = begin; at < end; at += kChunk) {
      const auto bytes = ReadAt(source.fd(), at, static_cast<size_t>(std::min(kChunk, end - at)));
      if (pwrite(target.fd(), bytes.data(), bytes.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("testimage: write failed");
    }
  }
  // Nothing is written for a hole at the end, so the length has to be set separately.
  if (ftruncate(target.fd(), static_cast<off_t>(length)) != 0) throw std::runtime_error("testimage: truncate failed");
}

std::optional<uint64_t> FirstDifferentByte(const std::filesystem::path& a, const std::filesystem::path& b) {
  const uint64_t length_a = std::filesystem::file_size(a), length_b = std::filesystem::file_size(b);
  const uint64_t length = std::min(length_a, length_b);
  OpenFile file_a(a, O_RDONLY), file_b(b, O_RDONLY);
  // Outside the data of both files both read as zeros.
  auto regions = DataRegionsOf(file_a.fd(), length);
  const auto regions_b = DataRegionsOf(file_b.fd(), length);
  regions.insert(regions.end(), regions_b.begin(), regions_b.end());
  // Sorting the regions of both files together makes the first difference found the lowest one.
  // Overlaps are cut off by `compared`: after [0, 4096), a region [0, 8192) is read from 4096 on.
  std::sort(regions.begin(), regions.end());
  uint64_t compared = 0;  // everything below is compared
  for (auto [begin, end] : regions) {
    begin = std::max(begin, compared);
    end = std::min(end, length);
    for (uint64_t at = begin; at < end; at += kChunk) {
      const size_t size = static_cast<size_t>(std::min(kChunk, end - at));
      const auto bytes_a = ReadAt(file_a.fd(), at, size), bytes_b = ReadAt(file_b.fd(), at, size);
      const auto [differ, ignored] = std::mismatch(bytes_a.begin(), bytes_a.end(), bytes_b.begin());
      if (differ != bytes_a.end()) return at + static_cast<uint64_t>(differ - bytes_a.begin());
    }
    // A region inside one already compared must not move this back.
    compared = std::max(compared, end);
  }
  // The shorter file is a prefix of the longer, so they first differ where it ends.
  if (length_a != length_b) return length;
  return std::nullopt;
}

}  // namespace testimage
