#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "storage/big_endian.h"
#include "storage/item_flags.h"

namespace orvel {

class Block;

// The record a directory entry points to. The name is not stored here: it is the record's
// path in its directory's trie, folded to lower case; the case bitmap restores its letters.
struct ItemMetadata {
  be32 flags;
  be32 size_on_disk;     // bytes the data part covers
  uint8_t unknown1[12];
  be32 size;             // a file's size in bytes
  be32 block;            // a directory's first block, or a quota's first block in the parent
  uint8_t unknown2[13];
  uint8_t data_category;  // 0-4
  uint8_t name_length;
  uint8_t case_bitmap[1];  // ceil(name_length / 8) bytes, then the data part

  // Bytes before the data part.
  std::size_t HeaderSize() const { return kFixedSize + CaseBitmapSize(name_length); }
  static std::size_t CaseBitmapSize(uint8_t name_length) { return (name_length + 7u) / 8u; }
  static constexpr std::size_t kFixedSize = 43;
};
static_assert(offsetof(ItemMetadata, size) == 20 && offsetof(ItemMetadata, block) == 24);
static_assert(offsetof(ItemMetadata, data_category) == 41 && offsetof(ItemMetadata, case_bitmap) == 43);

// Where a record lies: a metadata block and an offset in it.
struct ItemMetadataRef {
  std::shared_ptr<Block> block;
  uint64_t offset = 0;
};

}  // namespace orvel
