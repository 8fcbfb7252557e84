/*
 * Finds and loads the bytes of a file through a reader chosen by the data category in its metadata
 * record. Category 0 serves bytes straight from the record; the others turn a position into a unit
 * entry with FindUnit, then load or locate that unit through the quota area. Each lookup starts
 * with CheckedRecord, so the list arithmetic works on a record known to fit its block. Regular
 * readers keep the last unit loaded, and category 4 also its last indirect block, so a reader
 * carries state from call to call. Resizing moves the size within the space already on disk.
 */
#include "items/file.h"

#include <algorithm>
#include <bit>
#include <stdexcept>

#include "storage/block.h"
#include "storage/quota_area.h"

namespace orvel {

namespace {

constexpr uint64_t kUnitEntrySize = 24;    // block number, SHA-1
constexpr uint64_t kGroupEntrySize = 164;  // first block number, 8 SHA-1 hashes
constexpr uint64_t kIndirectEntrySize = 4;
constexpr uint64_t kHashSize = 20;
constexpr uint64_t kIndirectHeaderSize = 24;

[[noreturn]] void Corrupted(OrvelError error) { throw OrvelException(error); }

// Pieces of 2^shift bytes that a size on disk spans; a size of 0 counts as 2^32 bytes, as its
// 32-bit size minus one wraps.
uint64_t PiecesOf(uint64_t size_on_disk, uint32_t shift) { return (((size_on_disk - 1) & 0xFFFFFFFF) >> shift) + 1; }

// Group entries in one indirect block: as many 164-byte entries as fit behind its header,
// but never more than 48.
uint64_t IndirectEntries(uint32_t log2_block_size) {
  // A 4096-byte block leaves 4072 bytes, which is 24 entries; an 8192-byte block has room for 49
  // but is held to 48.
  const uint64_t room = (uint64_t{1} << log2_block_size) - kIndirectHeaderSize;
  return room >= 49 * kGroupEntrySize ? 48 : room / kGroupEntrySize;
}

}  // namespace

File::File(std::string name, ItemMetadataRef metadata, std::shared_ptr<QuotaArea> quota_area)
    : OrvelItem(std::move(name), std::move(metadata)), quota_area_(std::move(quota_area)) {}
File::~File() = default;

uint32_t File::GetSize() const { return GetMetadata().size.get(); }
uint32_t File::GetSizeOnDisk() const { return GetMetadata().size_on_disk.get(); }

std::shared_ptr<File::DataCategoryReader> File::CreateReader(std::shared_ptr<File> file) {
  switch (file->GetMetadata().data_category) {
    case 0: return std::make_shared<DataCategory0Reader>(std::move(file));
    case 1: return std::make_shared<DataCategory1Reader>(std::move(file));
    case 2: return std::make_shared<DataCategory2Reader>(std::move(file));
    case 3: return std::make_shared<DataCategory3Reader>(std::move(file));
    case 4: return std::make_shared<DataCategory4Reader>(std::move(file));
    default: throw std::runtime_error("Unexpected file category");
  }
}

// Growth beyond the size on disk is cut to it without an error, so callers must read the size
// back. The File must be owned by a shared_ptr, as shared_from_this throws otherwise.
void File::Resize(uint64_t new_size) {
  const uint64_t size = std::min<uint64_t>(new_size, GetSizeOnDisk());
  if (size == GetSize()) return;
  CreateReader(shared_from_this())->Resize(size);
}

File::DataCategoryReader::~DataCategoryReader() = default;

uint32_t File::DataCategoryReader::Log2BlockSize() const { return file_->quota_area()->Log2BlockSize(); }

// The length of the data part comes from the category's own GetDataMetadataSize, so this one check
// serves all readers. Lists are addressed backwards from chunk_end, which is why the chunk length
// must be worked out exactly as a power of two of header plus list.
File::DataCategoryReader::Record File::DataCategoryReader::CheckedRecord() {
  const auto& ref = file_->metadata();
  auto block = ref.block->Data();
  const auto& record = file_->GetMetadata();
  Record result{block, ref.offset, ref.offset + record.HeaderSize(), 0, 0, record.size.get(), record.size_on_disk.get()};
  // A file with nothing on disk has no list; its size must be 0 as well.
  result.list_size = result.size_on_disk == 0 ? 0 : GetDataMetadataSize();
  const uint64_t chunk = std::bit_ceil(record.HeaderSize() + result.list_size);
  if (result.size > result.size_on_disk || chunk > block.size() - ref.offset)
    Corrupted(OrvelError::kFileMetadataCorrupted);
  result.chunk_end = ref.offset + chunk;
  return result;
}

void File::DataCategoryReader::WriteSize(uint32_t size) {
  auto& ref = file_->metadata();
  StoreBE32(ref.block->MutableData(), ref.offset + offsetof(ItemMetadata, size), size);
}

// Category 0: the bytes lie in the record itself.

uint64_t File::DataCategory0Reader::GetDataMetadataSize() { return file_->GetSizeOnDisk(); }

// The limit is the size on disk, not the file's size. A position right at that limit gives a piece
// of length 0, which GetCheckedChunk refuses.
DataChunk File::DataCategory0Reader::GetDataChunk(uint64_t position, uint64_t length) {
  const Record record = CheckedRecord();
  // Reads stay inside the inline area.
  if (position > record.size_on_disk) Corrupted(OrvelError::kFileDataCorrupted);
  return {file_->metadata().block, record.data + position, std::min<uint64_t>(length, record.size_on_disk - position)};
}

// The inline area already spans the size on disk, so growing exposes the bytes that lie there and
// shrinking leaves them in place.
void File::DataCategory0Reader::Resize(uint64_t new_size) { WriteSize(static_cast<uint32_t>(new_size)); }

std::optional<DataUnit> File::DataCategoryReader::LocateUnit(uint64_t) { return std::nullopt; }

DataChunk File::DataCategoryReader::GetCheckedChunk(uint64_t position, uint64_t length) {
  DataChunk chunk = GetDataChunk(position, length);
  const uint64_t block_size = chunk.block->Data().size();
  // The offset is compared first so that the subtraction after it cannot wrap.
  if (chunk.length == 0 || chunk.offset > block_size || block_size - chunk.offset < chunk.length)
    Corrupted(OrvelError::kFileDataCorrupted);
  return chunk;
}

// Categories 1-4.

File::RegularDataCategoryReader::~RegularDataCategoryReader() = default;

uint32_t File::RegularDataCategoryReader::GetUnitSizeLog2() { return Log2BlockSize() + GetBlocksPerUnitLog2(); }

// With 4096-byte units and a size of 10000, position 9000 lies in the unit starting at 8192, which
// holds 1808 bytes. A unit that starts at or past the end holds 0, since the inner min stops the
// subtraction from wrapping.
uint32_t File::RegularDataCategoryReader::UnitDataSize(uint64_t position) {
  const uint32_t size = file_->GetSize();
  const uint64_t unit_size = uint64_t{1} << GetUnitSizeLog2();
  const uint64_t unit_start = position & ~(unit_size - 1);
  return static_cast<uint32_t>(std::min<uint64_t>(size - std::min<uint64_t>(size, unit_start), unit_size));
}

bool File::RegularDataCategoryReader::IsEncrypted() const {
  return !(file_->GetMetadata().flags.get() & kUnencryptedData);
}

// A length of 0 is accepted even where the unit has no bytes yet; Resize depends on this to load a
// unit it is about to fill.
DataChunk File::RegularDataCategoryReader::GetDataChunk(uint64_t position, uint64_t length) {
  UnitEntry entry = FindUnit(position);
  const uint32_t unit_log2 = GetUnitSizeLog2();
  const uint64_t unit_size = uint64_t{1} << unit_log2;
  // Successive pieces of one unit reuse the loaded block. The block number alone decides, so the
  // size passed to an earlier load is not compared.
  if (!data_block_ || data_block_number_ != entry.block) {
    auto loaded = file_->quota_area()->LoadDataBlock(entry.block, unit_log2, UnitDataSize(position),
                                                     HashRef{std::move(entry.hash_holder), entry.hash_offset},
                                                     IsEncrypted(), false);
    if (!loaded.has_value()) Corrupted(OrvelError::kFileDataCorrupted);
    data_block_ = std::move(*loaded);
    data_block_number_ = entry.block;
  }
  const uint64_t offset = position & (unit_size - 1);
  const uint64_t available = data_block_->DataSize() > offset ? data_block_->DataSize() - offset : 0;
  // A unit shorter than the position needs: the block list and the sizes disagree.
  if (available == 0 && length > 0) Corrupted(OrvelError::kFileDataCorrupted);
  return {data_block_, offset, std::min(available, length)};
}

std::optional<DataUnit> File::RegularDataCategoryReader::LocateUnit(uint64_t position) {
  const UnitEntry entry = FindUnit(position);
  const uint32_t unit_log2 = GetUnitSizeLog2();
  auto located = file_->quota_area()->LocateDataBlock(entry.block, unit_log2, UnitDataSize(position), IsEncrypted());
  // The same refusals as a load of the unit: a block outside the area, a hash outside its holder.
  if (!located.has_value()) Corrupted(OrvelError::kFileDataCorrupted);
  const auto holder = entry.hash_holder->Data();
  if (entry.hash_offset > holder.size() || holder.size() - entry.hash_offset < kHashSize)
    Corrupted(OrvelError::kFileDataCorrupted);
  DataUnit unit{position & ~((uint64_t{1} << unit_log2) - 1), *located};
  std::copy_n(holder.begin() + static_cast<std::ptrdiff_t>(entry.hash_offset), kHashSize, unit.block.hash.begin());
  return unit;
}

// Counted from the size on disk, so the list also has entries for units beyond the current size,
// and Resize can grow into them.
uint64_t File::RegularDataCategoryReader::UnitListSize() {
  return PiecesOf(file_->GetSizeOnDisk(), GetUnitSizeLog2()) * kUnitEntrySize;
}

File::RegularDataCategoryReader::UnitEntry File::RegularDataCategoryReader::FindInUnitList(uint64_t position) {
  const Record record = CheckedRecord();
  const uint64_t unit = position >> GetUnitSizeLog2();
  if ((unit + 1) * kUnitEntrySize > record.list_size) Corrupted(OrvelError::kFileMetadataCorrupted);
  // Unit 0 has the last 24 bytes of the chunk and later units lie before it: with chunk_end at
  // 512, unit 0 is at 488 and unit 1 at 464.
  const uint64_t entry = record.chunk_end - kUnitEntrySize * (unit + 1);
  return {LoadBE32(record.block, entry), file_->metadata().block, entry + 4};
}

uint64_t File::DataCategory1Reader::GetDataMetadataSize() { return UnitListSize(); }
uint64_t File::DataCategory2Reader::GetDataMetadataSize() { return UnitListSize(); }

uint64_t File::DataCategory3Reader::GetDataMetadataSize() {
  return PiecesOf(file_->GetSizeOnDisk(), GetUnitSizeLog2() + 3) * kGroupEntrySize;
}

// A group's eight units lie one after another on the device, eight blocks each, so one block
// number serves them all. Unit 5 starts 40 blocks after the first, and its hash lies at entry + 4
// + 100.
File::RegularDataCategoryReader::UnitEntry File::DataCategory3Reader::FromGroup(uint64_t position,
                                                                              const std::shared_ptr<Block>& holder,
                                                                              uint64_t entry) {
  const uint64_t unit_in_group = (position >> GetUnitSizeLog2()) & 7;
  const uint32_t block = LoadBE32(holder->Data(), entry) + static_cast<uint32_t>(unit_in_group << 3);
  return {block, holder, entry + 4 + kHashSize * unit_in_group};
}

File::RegularDataCategoryReader::UnitEntry File::DataCategory3Reader::FindUnit(uint64_t position) {
  const Record record = CheckedRecord();
  const uint64_t group = position >> (GetUnitSizeLog2() + 3);
  if ((group + 1) * kGroupEntrySize > record.list_size) Corrupted(OrvelError::kFileMetadataCorrupted);
  return FromGroup(position, file_->metadata().block, record.chunk_end - kGroupEntrySize * (group + 1));
}

// Both blocks are let go while the base class still holds the file, and through it the quota area
// they were loaded from.
File::DataCategory4Reader::~DataCategory4Reader() {
  indirect_block_.reset();
  data_block_.reset();
}

uint64_t File::DataCategory4Reader::GetDataMetadataSize() {
  const uint64_t groups = PiecesOf(file_->GetSizeOnDisk(), GetUnitSizeLog2() + 3);
  const uint64_t per_block = IndirectEntries(Log2BlockSize());
  // Rounds up to whole indirect blocks: 50 groups at 24 per block need 3 block numbers, 12 bytes.
  return (groups + per_block - 1) / per_block * kIndirectEntrySize;
}

File::RegularDataCategoryReader::UnitEntry File::DataCategory4Reader::FindUnit(uint64_t position) {
  const Record record = CheckedRecord();
  const uint32_t unit_log2 = GetUnitSizeLog2();
  const uint64_t per_block = IndirectEntries(Log2BlockSize());
  // With 4096-byte blocks a group covers 256 KiB and an indirect block 24 groups, 6 MiB. Position
  // 7 MiB then gives index 1, with 1 MiB left over, which is group 4 of that block.
  const uint64_t span = per_block << (unit_log2 + 3);
  const uint64_t index = position / span;
  if ((index + 1) * kIndirectEntrySize > record.list_size) Corrupted(OrvelError::kFileMetadataCorrupted);
  const uint32_t number = LoadBE32(record.block, record.chunk_end - kIndirectEntrySize * (index + 1));
  if (!indirect_block_ || indirect_block_number_ != number) {
    auto loaded = file_->quota_area()->LoadMetadataBlock(number, false);
    if (!loaded.has_value()) Corrupted(OrvelError::kFileMetadataCorrupted);
    indirect_block_ = std::move(*loaded);
    indirect_block_number_ = number;
  }
  const uint64_t group = (position % span) >> (unit_log2 + 3);
  // Groups in an indirect block run forwards from its header, unlike the lists in the record. The
  // block is also the hash holder, so the returned entry keeps it alive.
  return FromGroup(position, indirect_block_, kIndirectHeaderSize + kGroupEntrySize * group);
}

void File::RegularDataCategoryReader::Resize(uint64_t new_size) {
  uint64_t current = file_->GetSize();
  if (new_size == current) return;
  // Handled apart because no unit remains to be shortened, and new_size - 1 below would wrap.
  if (new_size == 0) {
    WriteSize(0);
    return;
  }
  const uint64_t unit_size = uint64_t{1} << GetUnitSizeLog2();
  // Shrinking takes one pass, growing one pass per unit touched. From 5000 to 10000 with 4096-byte
  // units, the first pass fills the second unit to 8192 and the next gives the third 1808 bytes.
  while (current != new_size) {
    DataChunk chunk;
    uint64_t data_size;
    if (new_size < current) {
      // Loads the last unit that stays. The new size is written after the load, because
      // UnitDataSize must still give the unit's old length here.
      chunk = GetDataChunk(new_size - 1, 1);
      data_size = std::min(unit_size, chunk.offset + 1);
      current = new_size;
    } else if (current % unit_size == 0) {
      chunk = GetDataChunk(current, 0);
      data_size = std::min(unit_size, new_size - current);
      current += data_size;
    } else {
      // The offset of the last existing byte plus one is the number of bytes the unit already
      // holds.
      chunk = GetDataChunk(current - 1, 1);
      data_size = std::min(unit_size, chunk.offset + 1 + (new_size - current));
      current += data_size - (chunk.offset + 1);
    }
    // Stored in each pass, so a later unit that fails to load leaves the record at the size
    // reached so far.
    WriteSize(static_cast<uint32_t>(current));
    chunk.block->Resize(static_cast<uint32_t>(data_size));
  }
}

}  // namespace orvel
