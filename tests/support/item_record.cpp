/*
 * Computes how large an item record gets for each data category and encodes records and their list
 * entries into bytes. The size functions build on one another: unit size gives the number of list
 * entries, that gives the data part, and that the power-of-two chunk. AutoDataCategory runs this
 * chain for each category in turn until a record fits, while EncodeItemRecord takes the category
 * and list as given and sizes the chunk from the bytes it receives. Sizes are computed in 64 bits,
 * because rounding a 32-bit file size up can pass 4 GiB.
 */
#include "support/item_record.h"

#include <algorithm>
#include <stdexcept>

#include "support/big_endian_bytes.h"
#include "support/orvel_layout.h"

namespace testimage {
namespace {

namespace im = layout::item_metadata;
namespace bl = layout::block_list;

// Plain ASCII arithmetic rather than std::tolower, so the locale has no effect and bytes from 0x80
// up pass unchanged.
uint8_t Lower(uint8_t c) { return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c; }
uint8_t Upper(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c; }

void CheckCategory(uint32_t category) {
  if (category >= kDataCategoryCount) {
    throw std::invalid_argument("testimage: data categories are 0 to 4");
  }
}

}  // namespace

std::string FoldName(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) c = static_cast<char>(Lower(static_cast<uint8_t>(c)));
  return folded;
}

// "aBC" sets bits 1 and 2 and gives the one byte 0x06; an empty name gives no bytes.
std::vector<uint8_t> CaseBitmap(std::string_view name) {
  std::vector<uint8_t> bitmap((name.size() + 7) / 8);
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<uint8_t>(name[i]);
    if (c >= 'A' && c <= 'Z') bitmap[i / 8] = static_cast<uint8_t>(bitmap[i / 8] | (1u << (i % 8)));
  }
  return bitmap;
}

std::string RestoreCase(std::string_view folded, std::span<const uint8_t> bitmap) {
  std::string name(folded);
  for (size_t i = 0; i < name.size(); ++i) {
    // Letters beyond the end of a short bitmap count as lower case.
    const bool upper = i / 8 < bitmap.size() && ((bitmap[i / 8] >> (i % 8)) & 1) != 0;
    const auto c = static_cast<uint8_t>(name[i]);
    name[i] = static_cast<char>(upper ? Upper(c) : Lower(c));
  }
  return name;
}

// 0 and 1 both give 1, 64 stays 64 and 65 becomes 128.
uint64_t ChunkLength(uint64_t bytes) {
  uint64_t length = 1;
  while (length < bytes) length <<= 1;
  return length;
}

uint32_t UnitSizeLog2(uint32_t category, uint32_t log2_block_size) {
  CheckCategory(category);
  return log2_block_size + (category >= 2 ? bl::kBlocksPerUnitLog2 : 0);
}

uint32_t IndirectEntriesPerBlock(uint32_t log2_block_size) {
  const uint64_t room = (uint64_t{1} << log2_block_size) - layout::metadata_block::kHeaderSize;
  // A 4 KiB block has room for 4072 / 164 = 24 entries; an 8 KiB block would take 49 and is capped
  // at 48.
  return static_cast<uint32_t>(std::min<uint64_t>(room / bl::kGroupEntrySize, bl::kMaxIndirectEntries));
}

uint64_t RecordListEntries(uint32_t category, uint32_t size_on_disk, uint32_t log2_block_size) {
  CheckCategory(category);
  if (category == 0 || size_on_disk == 0) return 0;
  const uint32_t unit_log2 = UnitSizeLog2(category, log2_block_size);
  // Shifting the last byte's index and adding 1 rounds up without overflow near 4 GiB. Size 0 has
  // to return earlier, or this would wrap. With 4 KiB blocks, 100000 bytes in category 2 give
  // (99999 >> 15) + 1 = 4 units.
  const uint32_t last = size_on_disk - 1;
  if (category <= 2) return (uint64_t{last} >> unit_log2) + 1;
  const uint64_t groups = (uint64_t{last} >> (unit_log2 + 3)) + 1;
  if (category == 3) return groups;
  const uint64_t per_block = IndirectEntriesPerBlock(log2_block_size);
  return (groups + per_block - 1) / per_block;
}

uint64_t DataPartLength(uint32_t category, uint32_t size_on_disk, uint32_t log2_block_size) {
  const uint64_t entries = RecordListEntries(category, size_on_disk, log2_block_size);
  switch (category) {
    case 0: return size_on_disk;
    case 1:
    case 2: return entries * bl::kUnitEntrySize;
    case 3: return entries * bl::kGroupEntrySize;
    // Only category 4 gets here, since RecordListEntries has already thrown for anything above it.
    default: return entries * bl::kIndirectEntrySize;
  }
}

uint64_t RecordChunkLength(size_t name_length, uint64_t data_part_length) {
  return ChunkLength(im::kFixedSize + (name_length + 7) / 8 + data_part_length);
}

uint64_t DefaultSizeOnDisk(uint32_t category, uint32_t size, uint32_t log2_block_size) {
  if (category == 0 || size == 0) return size;
  const uint64_t unit = uint64_t{1} << UnitSizeLog2(category, log2_block_size);
  return (uint64_t{size} + unit - 1) / unit * unit;
}

uint64_t LargestRecordChunk(uint32_t log2_block_size) { return uint64_t{1} << (log2_block_size - 1); }

// With 4 KiB blocks the limit is 2048 bytes. A 3000-byte file with an 8-byte name needs 43 + 1 +
// 3000 bytes in category 0, a chunk of 4096, which is too large; category 1 needs one 24-byte
// entry, 68 bytes in a chunk of 128, and is chosen.
uint32_t AutoDataCategory(uint32_t size, size_t name_length, uint32_t log2_block_size) {
  for (uint32_t category = 0; category < kDataCategoryCount; ++category) {
    const uint64_t on_disk = DefaultSizeOnDisk(category, size, log2_block_size);
    // A record stores its size on disk in 32 bits. Without this check a size rounded up to exactly
    // 4 GiB would be cast to 0, and its list would look empty.
    if (on_disk > UINT32_MAX) continue;
    const uint64_t data_part = DataPartLength(category, static_cast<uint32_t>(on_disk), log2_block_size);
    if (RecordChunkLength(name_length, data_part) <= LargestRecordChunk(log2_block_size)) return category;
  }
  throw std::invalid_argument("testimage: no data category holds a file of " + std::to_string(size) +
                              " bytes");
}

std::vector<uint8_t> EncodeItemRecord(const ItemRecord& record) {
  // The length goes into a single byte, where 256 would become 0.
  if (record.name.size() > im::kMaxNameLength) {
    throw std::invalid_argument("testimage: a record holds names of at most 255 bytes");
  }
  const std::vector<uint8_t> bitmap = CaseBitmap(record.name);
  size_t list_bytes = 0;
  for (const std::vector<uint8_t>& entry : record.list) list_bytes += entry.size();
  const size_t inline_at = im::kFixedSize + bitmap.size();
  // The chunk starts zeroed, so fields not set below and the gap between the inline bytes and the
  // list read as 0. The name itself is not stored here, only its length and case bitmap.
  std::vector<uint8_t> chunk(RecordChunkLength(record.name.size(), record.inline_data.size() + list_bytes));

  PutBe32(chunk, im::kFlags, record.flags);
  PutBe32(chunk, im::kSizeOnDisk, record.size_on_disk);
  PutBe32(chunk, im::kSize, record.size);
  PutBe32(chunk, im::kBlock, record.block);
  chunk[im::kDataCategory] = record.data_category;
  chunk[im::kNameLength] = static_cast<uint8_t>(record.name.size());
  std::copy(bitmap.begin(), bitmap.end(), chunk.begin() + im::kCaseBitmap);
  std::copy(record.inline_data.begin(), record.inline_data.end(),
            chunk.begin() + static_cast<std::ptrdiff_t>(inline_at));
  // The list is filled from the end of the chunk backwards: in a 128-byte chunk, 24-byte entry 0
  // starts at 104 and entry 1 at 80.
  size_t end = chunk.size();
  for (const std::vector<uint8_t>& entry : record.list) {
    end -= entry.size();
    std::copy(entry.begin(), entry.end(), chunk.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return chunk;
}

std::vector<uint8_t> UnitEntry(uint32_t block, const Sha1Digest& hash) {
  std::vector<uint8_t> entry(bl::kUnitEntrySize);
  PutBe32(entry, 0, block);
  std::copy(hash.begin(), hash.end(), entry.begin() + 4);
  return entry;
}

std::vector<uint8_t> GroupEntry(uint32_t first_block, std::span<const Sha1Digest> hashes) {
  if (hashes.size() > bl::kUnitsPerGroup) {
    throw std::invalid_argument("testimage: a group holds 8 units");
  }
  // Hash k starts at 4 + 20 * k, so the eighth ends exactly at byte 164; units without a hash keep
  // zeros.
  std::vector<uint8_t> entry(bl::kGroupEntrySize);
  PutBe32(entry, 0, first_block);
  for (size_t k = 0; k < hashes.size(); ++k) {
    std::copy(hashes[k].begin(), hashes[k].end(),
              entry.begin() + static_cast<std::ptrdiff_t>(4 + hashes[k].size() * k));
  }
  return entry;
}

std::vector<uint8_t> IndirectEntry(uint32_t block) {
  std::vector<uint8_t> entry(bl::kIndirectEntrySize);
  PutBe32(entry, 0, block);
  return entry;
}

}  // namespace testimage
