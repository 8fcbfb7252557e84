#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "freespace/free_blocks_allocator_header.h"
#include "freespace/ptree.h"
#include "freespace/ptree_node.h"
#include "freespace/tree_nodes_allocator.h"
#include "storage/big_endian.h"

namespace orvel {

class FreeBlocksAllocator;

// The end of an EPTree block.
struct EPTreeFooter {
  PTreeHeader tree;
  be32 own_block_number;  // area block number of this very block
  uint8_t level;          // 1: values are FTrees blocks; L > 1: EPTree blocks of level L - 1
  uint8_t reserved[11];
  TreeNodesAllocatorHeader nodes;
};
static_assert(sizeof(EPTreeFooter) == 32);
static_assert(offsetof(EPTreeFooter, own_block_number) == 8 && offsetof(EPTreeFooter, level) == 12);
static_assert(offsetof(EPTreeFooter, nodes) == 24);

// One entry of an RTree leaf.
struct RTreeEntry {
  uint32_t key = 0;
  uint32_t value = 0;
  bool operator==(const RTreeEntry&) const = default;
};

// RTree leaf: up to four keys and their values. A zero key after slot 0 ends the leaf.
struct RTreeLeaf_details {
  using Entry = RTreeEntry;
  static constexpr std::size_t kCapacity = 4;
  static constexpr std::size_t kFirstKey = 0;
  // A range is inserted entry by entry.
  static constexpr bool kBuildsRanges = false;

  be32 keys[4];
  be32 values[4];

  uint32_t key(std::size_t i) const { return keys[i].get(); }
  uint32_t value(std::size_t i) const { return values[i].get(); }
  std::size_t Count() const {
    std::size_t count = 1;
    while (count < kCapacity && keys[count].get() != 0) ++count;
    return count;
  }
  static bool IsStorable(const Entry&) { return true; }
  Entry entry(std::size_t i) const { return Entry{key(i), value(i)}; }
  void SetEntry(std::size_t i, const Entry& entry) {
    keys[i] = entry.key;
    values[i] = entry.value;
  }
  void ClearKey(std::size_t i) { keys[i] = 0; }

  template <typename Handle>
  static uint64_t InsertAt(Handle& leaf, uint64_t index, const Entry& entry) {
    return InsertLeafEntry<RTreeLeaf_details>(leaf, index, entry);
  }
  // Where a full leaf divides when an entry is to go at index: entries from the result on move
  // to the new leaf. key is the new entry's key; it becomes the key that goes up, or stays when
  // the new key itself goes up.
  template <typename Handle>
  static uint64_t SplitPoint(const Handle& leaf, uint64_t index, uint32_t& key) {
    if (index <= 1) {
      key = leaf.node().key(1);
      return 1;
    }
    if (index == 2) {
      key = leaf.node().key(2);
      return 2;
    }
    if (index == 4) key = leaf.node().key(3);
    return 3;
  }
  static RTreeEntry ReadEntry(const RTreeLeaf_details& leaf, std::size_t i, uint16_t /*tree_index*/) {
    return RTreeEntry{leaf.key(i), leaf.value(i)};
  }
};
static_assert(sizeof(RTreeLeaf_details) == 32);
static_assert(offsetof(RTreeLeaf_details, values) == 16);

using EPTreeAllocatorArgs = TreeNodesAllocatorArgs<FreeBlocksAllocatorHeader, EPTreeFooter, 32>;

// The one tree of an EPTree block: a map from the first block number each lower block covers
// to that block's number.
class RTree : public PTree<PTreeNode_details, RTreeLeaf_details, EPTreeAllocatorArgs> {
 public:
  // Levels an EPTree may have.
  static constexpr uint8_t kMaxLevels = 3;

  explicit RTree(std::shared_ptr<Block> block) : PTree(std::move(block)) {}

  PTreeHeader& GetMutableHeader() override;
  const PTreeHeader& GetHeader() const override;

  // Turns the block into an empty EPTree block of a level; its first 40 bytes are kept.
  void InitBlock(uint8_t level, uint32_t own_block_number);

  const EPTreeFooter& footer() const;
  uint8_t Level() const { return footer().level; }
  void SetLevel(uint8_t level);
  uint32_t OwnBlockNumber() const { return footer().own_block_number.get(); }

  // Whether the block is usable as the root of an EPTree stored in area block number: it
  // names itself so, its level is 1 to 3, and above level 1 it holds entries.
  bool IsRootBlock(uint32_t number) const;
  // Loads the EPTree block number that an entry of a block of level + 1 names. A block that
  // does not name itself so, is of another level or holds no entry is a corrupted allocator.
  static std::shared_ptr<RTree> LoadChild(FreeBlocksAllocator& allocator, uint32_t number, uint8_t level);
};

}  // namespace orvel
