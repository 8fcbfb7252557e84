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

namespace {

// Visits the chunks that hold count bytes from position on, moving position past them.
template <typename Visit>
void WalkChunks(File::DataCategoryReader& reader, int64_t& position, int64_t count, Visit visit) {
  for (int64_t done = 0; done < count;) {
    const DataChunk chunk =
        reader.GetDataChunk(static_cast<uint64_t>(position), static_cast<uint64_t>(count - done));
    const uint64_t block_size = chunk.block->Data().size();
    // A piece of nothing, or one outside its block, would loop forever or copy out of bounds.
    if (chunk.length == 0 || chunk.offset > block_size || block_size - chunk.offset < chunk.length)
      throw OrvelException(OrvelError::kFileDataCorrupted);
    visit(chunk, done);
    position += static_cast<int64_t>(chunk.length);
    done += static_cast<int64_t>(chunk.length);
  }
}

}  // namespace

std::streamsize File::file_device::read(char* s, std::streamsize n) {
  const int64_t count = std::min<int64_t>(n, int64_t{file_->GetSize()} - position_);
  if (count <= 0) return -1;
  WalkChunks(*reader_, position_, count, [s](const DataChunk& chunk, int64_t done) {
    std::memcpy(s + done, chunk.block->Data().data() + chunk.offset, chunk.length);
  });
  return count;
}

std::streamsize File::file_device::write(const char* s, std::streamsize n) {
  if (int64_t{file_->GetSize()} - position_ < n)
    reader_->Resize(std::min<uint64_t>(static_cast<uint64_t>(position_ + n), file_->GetSizeOnDisk()));
  const int64_t count = std::min<int64_t>(n, int64_t{file_->GetSize()} - position_);
  if (count <= 0) return -1;
  WalkChunks(*reader_, position_, count, [s](const DataChunk& chunk, int64_t done) {
    std::memcpy(chunk.block->MutableData().data() + chunk.offset, s + done, chunk.length);
    chunk.block->Flush();
  });
  return count;
}

}  // namespace orvel
