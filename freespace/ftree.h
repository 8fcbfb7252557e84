#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "freespace/free_extent.h"
#include "freespace/ptree.h"
#include "freespace/ptree_node.h"
#include "freespace/tree_nodes_allocator.h"
#include "storage/big_endian.h"
#include "storage/metadata_block_header.h"

namespace orvel {

// The start of an FTrees block.
struct FTreesBlockHeader {
  MetadataBlockHeader metadata;
  uint8_t reserved[8];
};
static_assert(sizeof(FTreesBlockHeader) == 32);

// The end of an FTrees block: the header of the tree of each size class, then the block's
// node allocator.
struct FTreesFooter {
  PTreeHeader trees[kSizeClassesCount];
  TreeNodesAllocatorHeader nodes;
};
static_assert(sizeof(FTreesFooter) == 64);
static_assert(offsetof(FTreesFooter, nodes) == 56);

// One FTree leaf entry: an extent's start and its length code.
struct FTreeEntry {
  uint32_t key = 0;
  uint8_t value = 0;  // length in units of the class, minus one: 0 to 15
  bool operator==(const FTreeEntry&) const = default;
};

// FTree leaf: the start blocks of up to seven extents and a word of seven 4-bit length codes,
// entry i in bits 4i..4i+3. A code is the extent's length in units of the class, minus one.
struct FTreeLeaf_details {
  using Entry = FTreeEntry;
  static constexpr std::size_t kCapacity = 7;
  static constexpr std::size_t kFirstKey = 0;  // key 0 may be 0; a later zero key ends the leaf
  static constexpr uint8_t kMaxValue = 15;
  // A range is inserted into an empty tree by building it bottom-up.
  static constexpr bool kBuildsRanges = true;

  be32 keys[7];
  be32 length_codes;

  uint32_t key(std::size_t i) const { return keys[i].get(); }
  uint8_t value(std::size_t i) const { return static_cast<uint8_t>((length_codes.get() >> (4 * i)) & 0xF); }
  std::size_t Count() const {
    std::size_t count = 1;
    while (count < kCapacity && keys[count].get() != 0) ++count;
    return count;
  }
  // A code above 15 would spill into the neighbouring entry's field.
  static bool IsStorable(const Entry& entry) { return entry.value <= kMaxValue; }
  Entry entry(std::size_t i) const { return Entry{key(i), value(i)}; }
  // Writes the key and the entry's own 4-bit field; the other fields of the word are kept.
  void SetEntry(std::size_t i, const Entry& entry) {
    keys[i] = entry.key;
    const uint32_t shift = static_cast<uint32_t>(4 * i);
    length_codes = (length_codes.get() & ~(uint32_t{0xF} << shift)) | (uint32_t{entry.value & 0xFu} << shift);
  }
  void ClearKey(std::size_t i) { keys[i] = 0; }

  template <typename Handle>
  static uint64_t InsertAt(Handle& leaf, uint64_t index, const Entry& entry) {
    return InsertLeafEntry<FTreeLeaf_details>(leaf, index, entry);
  }
  // Where a full leaf divides when an entry is to go at index: entries from the result on move
  // to the new leaf, four staying on each side. key is the new entry's key; it becomes the key
  // that goes up, or stays when the new key itself goes up.
  template <typename Handle>
  static uint64_t SplitPoint(const Handle& leaf, uint64_t index, uint32_t& key) {
    if (index <= 3) {
      key = leaf.node().key(3);
      return 3;
    }
    if (index > 4) key = leaf.node().key(4);
    return 4;
  }
  static FreeExtent ReadEntry(const FTreeLeaf_details& leaf, std::size_t i, uint16_t size_class) {
    const uint32_t units = uint32_t{leaf.value(i)} + 1;
    return FreeExtent{leaf.key(i), units << kSizeClassShifts[size_class], size_class};
  }
};
static_assert(sizeof(FTreeLeaf_details) == 32);
static_assert(offsetof(FTreeLeaf_details, length_codes) == 28);

using FTreesAllocatorArgs = TreeNodesAllocatorArgs<FTreesBlockHeader, FTreesFooter, 32>;

// The free extents of one size class in one FTrees block.
class FTree : public PTree<PTreeNode_details, FTreeLeaf_details, FTreesAllocatorArgs> {
 public:
  // size_class must be below kSizeClassesCount.
  FTree(std::shared_ptr<Block> block, uint64_t size_class);

  uint16_t GetTreeIndex() const override { return static_cast<uint16_t>(tree_index_); }
  PTreeHeader& GetMutableHeader() override;
  const PTreeHeader& GetHeader() const override;

 private:
  std::size_t HeaderOffset() const;

  uint64_t tree_index_;
};

}  // namespace orvel
