#pragma once

// Item records as they lie in a leaf-level directory block, and the sizes of
// their parts for each file data category.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/block_writer.h"

namespace testimage {

// Names are stored folded: only the letters A-Z change.
std::string FoldName(std::string_view name);
// Bit i % 8 of byte i / 8 is set when byte i of the name is an upper-case letter.
std::vector<uint8_t> CaseBitmap(std::string_view name);
// The folded name with the letter case of the bitmap: only a-z change.
std::string RestoreCase(std::string_view folded, std::span<const uint8_t> bitmap);

// The smallest power of two not below bytes: the length of a chunk.
uint64_t ChunkLength(uint64_t bytes);

constexpr uint32_t kDataCategoryCount = 5;

// Log2 of the bytes one data unit of a category holds: one area block for
// category 1, eight for categories 2 to 4.
uint32_t UnitSizeLog2(uint32_t category, uint32_t log2_block_size);
// Group entries per indirect block: (block size - 24) / 164, at most 48.
uint32_t IndirectEntriesPerBlock(uint32_t log2_block_size);
// Entries of the record's own list for size_on_disk bytes: units (categories
// 1, 2), groups of 8 units (3) or indirect blocks (4); 0 for category 0 and
// for size_on_disk 0.
uint64_t RecordListEntries(uint32_t category, uint32_t size_on_disk, uint32_t log2_block_size);
// Length of the data part: the inline bytes (category 0) or the list.
uint64_t DataPartLength(uint32_t category, uint32_t size_on_disk, uint32_t log2_block_size);
// Chunk of a record: the fixed fields, the case bitmap and the data part.
uint64_t RecordChunkLength(size_t name_length, uint64_t data_part_length);

// The builder's size on disk for a file of size bytes: the size itself for
// category 0, else the size rounded up to whole units (the file owns whole units).
uint64_t DefaultSizeOnDisk(uint32_t category, uint32_t size, uint32_t log2_block_size);
// The largest record chunk the builder places: half a directory block, the
// largest chunk beside the block's header bytes.
uint64_t LargestRecordChunk(uint32_t log2_block_size);
// The smallest category whose record, with the default size on disk, fits
// LargestRecordChunk; throws std::invalid_argument when none does.
uint32_t AutoDataCategory(uint32_t size, size_t name_length, uint32_t log2_block_size);

struct ItemRecord {
  uint32_t flags = 0;
  uint32_t size_on_disk = 0;
  uint32_t size = 0;
  uint32_t block = 0;
  uint8_t data_category = 0;
  std::string name{};                       // in its stored case: length and case bitmap
  std::vector<uint8_t> inline_data{};       // right after the case bitmap (category 0)
  // Block-list entries: entry j ends j entries before the end of the chunk.
  std::vector<std::vector<uint8_t>> list{};
};

// The record's whole chunk: its length is the chunk of the fixed fields, the
// bitmap, the inline bytes and the list together.
std::vector<uint8_t> EncodeItemRecord(const ItemRecord& record);

// List entries: a unit (categories 1, 2), a group of up to 8 units (category 3
// and indirect blocks; missing hashes are zero), an indirect block (category 4).
std::vector<uint8_t> UnitEntry(uint32_t block, const Sha1Digest& hash);
std::vector<uint8_t> GroupEntry(uint32_t first_block, std::span<const Sha1Digest> hashes);
std::vector<uint8_t> IndirectEntry(uint32_t block);

}  // namespace testimage
