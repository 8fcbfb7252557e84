#pragma once

#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/positioning.hpp>
#include <cstdint>
#include <ios>
#include <memory>
#include <optional>
#include <string>

#include "items/orvel_item.h"
#include "storage/blocks_device.h"

namespace orvel {

class Block;
class QuotaArea;

// The piece of a loaded block that holds the file bytes at one position.
struct DataChunk {
  std::shared_ptr<Block> block;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// One data unit of a file, located on the device: the file position of its first byte and
// where its block lies with the hash it must match. It stands on its own, so the unit can be
// read on any thread with BlocksDevice::ReadLocatedBlock.
struct DataUnit {
  uint64_t position = 0;
  BlockLocation block;
};

// An item with contents, stored in one of five data categories.
class File : public OrvelItem, public std::enable_shared_from_this<File> {
 public:
  class DataCategoryReader;
  class DataCategory0Reader;
  class RegularDataCategoryReader;
  class DataCategory1Reader;
  class DataCategory2Reader;
  class DataCategory3Reader;
  class DataCategory4Reader;
  class file_device;

  File(std::string name, ItemMetadataRef metadata, std::shared_ptr<QuotaArea> quota_area);
  ~File() override;

  uint32_t GetSize() const;
  uint32_t GetSizeOnDisk() const;
  const std::shared_ptr<QuotaArea>& quota_area() const { return quota_area_; }

  static std::shared_ptr<DataCategoryReader> CreateReader(std::shared_ptr<File> file);
  // Changes the size within the size on disk; no block is allocated.
  void Resize(uint64_t new_size);

 private:
  std::shared_ptr<QuotaArea> quota_area_;
};

class File::DataCategoryReader {
 public:
  explicit DataCategoryReader(std::shared_ptr<File> file) : file_(std::move(file)) {}
  virtual ~DataCategoryReader();
  virtual uint64_t GetDataMetadataSize() = 0;
  // At most `length` bytes from `position` on, inside one loaded block.
  virtual DataChunk GetDataChunk(uint64_t position, uint64_t length) = 0;
  virtual void Resize(uint64_t new_size) = 0;
  // The unit that holds the file byte at `position` (below the file's size), located without
  // reading it; empty for data kept in the record itself. Throws as GetDataChunk does for a
  // record or indirect block that is corrupt.
  virtual std::optional<DataUnit> LocateUnit(uint64_t position);
  // GetDataChunk, refusing (kFileDataCorrupted) a piece of nothing or one outside its block,
  // which a caller walking a file piece by piece would loop on or copy out of bounds.
  DataChunk GetCheckedChunk(uint64_t position, uint64_t length);

 protected:
  // The record, checked to fit its block and to be consistent (size within size on disk,
  // data part inside the record's chunk); throws kFileMetadataCorrupted otherwise.
  struct Record {
    std::span<const uint8_t> block;
    uint64_t offset;      // of the record in its block
    uint64_t data;        // of the data part in the block
    uint64_t chunk_end;   // end of the record's chunk in the block
    uint64_t list_size;   // length of the data part
    uint32_t size, size_on_disk;
  };
  Record CheckedRecord();
  void WriteSize(uint32_t size);
  uint32_t Log2BlockSize() const;

  std::shared_ptr<File> file_;
};

class File::DataCategory0Reader : public File::DataCategoryReader {
 public:
  using DataCategoryReader::DataCategoryReader;
  uint64_t GetDataMetadataSize() override;
  DataChunk GetDataChunk(uint64_t position, uint64_t length) override;
  void Resize(uint64_t new_size) override;
};

// Categories 1-4: data in units of one or eight area blocks, listed with their hashes. Each
// category finds a unit's entry in its own lists; loading and locating the unit are shared.
class File::RegularDataCategoryReader : public File::DataCategoryReader {
 public:
  using DataCategoryReader::DataCategoryReader;
  ~RegularDataCategoryReader() override;
  DataChunk GetDataChunk(uint64_t position, uint64_t length) override;
  void Resize(uint64_t new_size) override;
  std::optional<DataUnit> LocateUnit(uint64_t position) override;
  virtual uint32_t GetBlocksPerUnitLog2() = 0;
  virtual uint32_t GetUnitSizeLog2();

 protected:
  // A unit's entry in the file's lists: its first area block and where its hash lies.
  struct UnitEntry {
    uint32_t block;
    std::shared_ptr<Block> hash_holder;
    uint64_t hash_offset;
  };
  virtual UnitEntry FindUnit(uint64_t position) = 0;
  // Categories 1 and 2: one 24-byte entry per unit in the record.
  uint64_t UnitListSize();
  UnitEntry FindInUnitList(uint64_t position);

  std::shared_ptr<Block> data_block_;
  uint32_t data_block_number_ = 0;

 private:
  // The file's bytes in the unit that holds `position`.
  uint32_t UnitDataSize(uint64_t position);
  bool IsEncrypted() const;
};

class File::DataCategory1Reader : public File::RegularDataCategoryReader {
 public:
  using RegularDataCategoryReader::RegularDataCategoryReader;
  uint64_t GetDataMetadataSize() override;
  uint32_t GetBlocksPerUnitLog2() override { return 0; }

 protected:
  UnitEntry FindUnit(uint64_t position) override { return FindInUnitList(position); }
};

class File::DataCategory2Reader : public File::RegularDataCategoryReader {
 public:
  using RegularDataCategoryReader::RegularDataCategoryReader;
  uint64_t GetDataMetadataSize() override;
  uint32_t GetBlocksPerUnitLog2() override { return 3; }

 protected:
  UnitEntry FindUnit(uint64_t position) override { return FindInUnitList(position); }
};

class File::DataCategory3Reader : public File::DataCategory2Reader {
 public:
  using DataCategory2Reader::DataCategory2Reader;
  uint64_t GetDataMetadataSize() override;

 protected:
  UnitEntry FindUnit(uint64_t position) override;
  // The unit of the group entry at `entry` of `holder` that holds `position`.
  UnitEntry FromGroup(uint64_t position, const std::shared_ptr<Block>& holder, uint64_t entry);
};

class File::DataCategory4Reader : public File::DataCategory3Reader {
 public:
  using DataCategory3Reader::DataCategory3Reader;
  ~DataCategory4Reader() override;
  uint64_t GetDataMetadataSize() override;

 protected:
  UnitEntry FindUnit(uint64_t position) override;

 private:
  std::shared_ptr<Block> indirect_block_;
  uint32_t indirect_block_number_ = 0;
};

// A file as a seekable Boost.Iostreams device with one position for reading and writing.
class File::file_device {
 public:
  typedef char char_type;
  struct category : boost::iostreams::seekable_device_tag, boost::iostreams::optimally_buffered_tag {};

  explicit file_device(std::shared_ptr<File> file);
  ~file_device();
  file_device(const file_device&) = default;

  std::streamsize read(char* s, std::streamsize n);
  std::streamsize write(const char* s, std::streamsize n);
  std::streampos seek(boost::iostreams::stream_offset off, std::ios_base::seekdir way);
  // A stream over the device asks for this many bytes at a time.
  static constexpr std::streamsize kBufferSize = 0x80000;
  std::streamsize optimal_buffer_size() const { return kBufferSize; }
  const std::shared_ptr<File>& file() const { return file_; }

  // The unit holding `position` when a read with `room` bytes left to fill takes it whole, read
  // in place apart from the block cache; empty when the bytes are to come through the cache
  // (data in the record, a piece of a unit, a unit some user holds in the cache, perhaps with
  // changes not yet written).
  static std::optional<DataUnit> UnitReadInPlace(DataCategoryReader& reader, const BlocksDevice& blocks,
                                                 uint64_t position, uint64_t room);

 private:
  std::shared_ptr<File> file_;
  std::shared_ptr<DataCategoryReader> reader_;
  int64_t position_ = 0;
};

}  // namespace orvel
