#pragma once

// Checks the free-space trees of an allocator from the bytes of its blocks, with its own walk
// and the builder's layout constants, so that the library's tree code is not checked against
// itself. Every broken rule is reported as a line of text.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "freespace/free_blocks_allocator.h"
#include "freespace/free_extent.h"
#include "storage/block.h"
#include "support/freespace_builder.h"

namespace orvel::freespace_test {

struct CheckedEntry {
  uint32_t key = 0;
  uint32_t value = 0;  // the length code in FTrees, the block number in RTrees
  bool operator==(const CheckedEntry&) const = default;
};

enum class LeafKind { kFTree, kRTree };

// One tree of a tree block: its entries in order and the node indexes its walk reached. Every
// leaf must lie at the tree's height, keys and separators ascend strictly inside [low, high)
// and bound their subtrees, unused key slots are zero and the item count matches.
struct CheckedTree {
  std::vector<CheckedEntry> entries;
  std::vector<uint32_t> nodes;
};
CheckedTree WalkTree(std::span<const uint8_t> block, LeafKind kind, std::size_t header_offset,
                     const std::string& where, std::vector<std::string>& problems, uint64_t low = 0,
                     uint64_t high = uint64_t{1} << 32);

// The node allocator of a tree block against the nodes its trees reach: runs ascending, apart
// from each other, inside the area, and with the reached nodes disjoint and together every node.
void CheckNodeAllocator(std::span<const uint8_t> block, testimage::TreeBlockKind kind,
                        const std::vector<uint32_t>& reached, const std::string& where,
                        std::vector<std::string>& problems);

// Allocator-wide rules on top: the EPTree's levels, own numbers and key ranges, its first
// level-1 entry {0 -> 2}, each FTrees block holding only extents that start in its range,
// extents aligned to their class's unit and below its limit, none overlapping another, and no
// block used twice by the trees.
struct CheckedAllocator {
  std::vector<FreeExtent> extents;  // ascending start
  std::vector<uint32_t> tree_blocks;  // the EPTree blocks below the root and the FTrees blocks
  std::vector<CheckedEntry> level1;
  uint32_t levels = 0;
  uint32_t free_blocks_count = 0;
  uint32_t cache_first_block = 0;
  uint32_t cache_blocks_left = 0;
  std::vector<std::string> problems;
};

class AllocatorChecker {
 public:
  // Loads the blocks through the allocator outside any change; they stay held until the next
  // check, so that the block cache keeps them. Without ftrees the level-1 values are not
  // followed: only the EPTree is checked.
  CheckedAllocator Check(FreeBlocksAllocator& allocator, bool ftrees = true);
  // The bytes of the allocator block and of every tree block of the last check, one after
  // the other.
  void Snapshot(FreeBlocksAllocator& allocator, std::vector<uint8_t>& bytes) const;

 private:
  std::map<uint32_t, std::shared_ptr<Block>> held_;
};

}  // namespace orvel::freespace_test
