/*
 * Gives a file the read, write and seek calls of a Boost.Iostreams device over a single position.
 * Reads go piece by piece: a whole unit that is not cached is read directly into the caller's
 * buffer, and other bytes are copied from blocks loaded by the reader. Writes first grow the file
 * as far as its size on disk allows, then change the loaded blocks and flush them. The position
 * moves on after each finished piece, so an exception leaves it behind the last one done.
 */
#include <algorithm>
#include <cstring>

#include "items/file.h"
#include "storage/block.h"
#include "storage/orvel_device.h"
#include "storage/quota_area.h"

namespace orvel {

// The reader is made from file_, not from the moved-from parameter, which works because file_ is
// declared first. Copies of the device share this reader but keep their own positions.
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
  // The end itself is a valid target, so that a write can append there. A refused seek leaves
  // position_ as it was.
  if (target < 0 || target > int64_t{file_->GetSize()}) throw std::ios_base::failure("bad seek offset");
  position_ = target;
  return target;
}

std::optional<DataUnit> File::file_device::UnitReadInPlace(DataCategoryReader& reader, const BlocksDevice& blocks,
                                                          uint64_t position, uint64_t room) {
  auto unit = reader.LocateUnit(position);
  // The room is measured against the transfer size, the number of bytes the buffer must take,
  // which need not equal the unit's file bytes.
  if (unit && unit->position == position && blocks.TransferSize(unit->block.data_size) <= room &&
      !blocks.GetCachedBlock(unit->block.block))
    return unit;
  return std::nullopt;
}

std::streamsize File::file_device::read(char* s, std::streamsize n) {
  const int64_t count = std::min<int64_t>(n, int64_t{file_->GetSize()} - position_);
  // In Boost.Iostreams -1 means end of sequence; a request for 0 bytes gets it too.
  if (count <= 0) return -1;
  const auto& blocks = file_->quota_area()->device()->blocks_device();
  for (int64_t done = 0; done < count;) {
    // A whole unit inside the request is read and decrypted where it is to go.
    if (auto unit = UnitReadInPlace(*reader_, *blocks, static_cast<uint64_t>(position_),
                                    static_cast<uint64_t>(count - done))) {
      std::span<uint8_t> into(reinterpret_cast<uint8_t*>(s + done), blocks->TransferSize(unit->block.data_size));
      if (!blocks->ReadLocatedBlock(unit->block, into)) throw OrvelException(OrvelError::kFileDataCorrupted);
      // Advances by the file bytes, not by the transfer size, so that the next piece starts right
      // behind them.
      position_ += unit->block.data_size;
      done += unit->block.data_size;
      continue;
    }
    const DataChunk chunk =
        reader_->GetCheckedChunk(static_cast<uint64_t>(position_), static_cast<uint64_t>(count - done));
    std::memcpy(s + done, chunk.block->Data().data() + chunk.offset, chunk.length);
    position_ += static_cast<int64_t>(chunk.length);
    done += static_cast<int64_t>(chunk.length);
  }
  return count;
}

std::streamsize File::file_device::write(const char* s, std::streamsize n) {
  // With a size on disk of 8192, writing 500 bytes at 8000 grows the file to 8192 and returns 192.
  // Once no room is left the result is -1.
  if (int64_t{file_->GetSize()} - position_ < n)
    reader_->Resize(std::min<uint64_t>(static_cast<uint64_t>(position_ + n), file_->GetSizeOnDisk()));
  const int64_t count = std::min<int64_t>(n, int64_t{file_->GetSize()} - position_);
  if (count <= 0) return -1;
  for (int64_t done = 0; done < count;) {
    const DataChunk chunk =
        reader_->GetCheckedChunk(static_cast<uint64_t>(position_), static_cast<uint64_t>(count - done));
    std::memcpy(chunk.block->MutableData().data() + chunk.offset, s + done, chunk.length);
    // Flushed before the next piece, whose load may make the reader drop this block.
    chunk.block->Flush();
    position_ += static_cast<int64_t>(chunk.length);
    done += static_cast<int64_t>(chunk.length);
  }
  return count;
}

}  // namespace orvel
