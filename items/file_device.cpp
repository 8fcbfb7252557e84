#include <algorithm>
#include <cstring>

#include "items/file.h"
#include "storage/block.h"

namespace orvel {

File::file_device::file_device(std::shared_ptr<File> file) : file_(std::move(file)), reader_(CreateReader(file_)) {}

File::file_device::~file_device() {
  reader_.reset();
  file_.reset();
}

std::streampos File::file_device::seek(boost::iostreams::stream_offset off, std::ios_base::seekdir way) {
  int64_t target;
  if (way == std::ios_base::beg) {
    target = off;
  } else if (way == std::ios_base::cur) {
    target = position_ + off;
  } else if (way == std::ios_base::end) {
    target = int64_t{file_->GetSize()} + off;
  } else {
    throw std::ios_base::failure("bad seek direction");
  }
  if (target < 0 || target > int64_t{file_->GetSize()}) throw std::ios_base::failure("bad seek offset");
  position_ = target;
  return target;
}

std::streamsize File::file_device::read(char* s, std::streamsize n) {
  const int64_t count = std::min<int64_t>(n, int64_t{file_->GetSize()} - position_);
  if (count <= 0) return -1;
  for (int64_t remaining = count; remaining > 0;) {
    const DataChunk chunk = reader_->GetDataChunk(static_cast<uint64_t>(position_), static_cast<uint64_t>(remaining));
    auto data = chunk.block->Data();
    // A piece of nothing, or one outside its block, would loop forever or copy out of bounds.
    if (chunk.length == 0 || chunk.offset > data.size() || data.size() - chunk.offset < chunk.length)
      throw OrvelException(OrvelError::kFileDataCorrupted);
    std::memcpy(s, data.data() + chunk.offset, chunk.length);
    s += chunk.length;
    position_ += static_cast<int64_t>(chunk.length);
    remaining -= static_cast<int64_t>(chunk.length);
  }
  return count;
}

std::streamsize File::file_device::write(const char* s, std::streamsize n) {
  if (int64_t{file_->GetSize()} - position_ < n)
    reader_->Resize(std::min<uint64_t>(static_cast<uint64_t>(position_ + n), file_->GetSizeOnDisk()));
  const int64_t count = std::min<int64_t>(n, int64_t{file_->GetSize()} - position_);
  if (count <= 0) return -1;
  for (int64_t remaining = count; remaining > 0;) {
    const DataChunk chunk = reader_->GetDataChunk(static_cast<uint64_t>(position_), static_cast<uint64_t>(remaining));
    auto data = chunk.block->MutableData();
    if (chunk.length == 0 || chunk.offset > data.size() || data.size() - chunk.offset < chunk.length)
      throw OrvelException(OrvelError::kFileDataCorrupted);
    std::memcpy(data.data() + chunk.offset, s, chunk.length);
    chunk.block->Flush();
    s += chunk.length;
    position_ += static_cast<int64_t>(chunk.length);
    remaining -= static_cast<int64_t>(chunk.length);
  }
  return count;
}

}  // namespace orvel
