#pragma once

#include <cstdint>
#include <memory>

#include "freespace/eptree_iterator.h"
#include "storage/block.h"

namespace orvel {

class FreeBlocksAllocator;

// The index over a quota's FTrees blocks: a tree of at most three levels of EPTree blocks,
// rooted in the allocator block, whose level-1 entries map the first block number each FTrees
// block covers to that block's number.
class EPTree {
 public:
  // The allocator is not owned; blocks below the root are loaded through it.
  EPTree(std::shared_ptr<Block> root, FreeBlocksAllocator* allocator);

  // Turns the root into an empty one-level EPTree block.
  void Init(uint32_t own_block_number);

  EPTreeIterator begin() const;
  // Past the last level-1 entry, every upper level on its last entry.
  EPTreeIterator end() const;
  // Descends taking, in each block, the entry with the greatest key not above key, or the
  // block's first entry when all are above it. With exact, the level-1 block is searched for
  // key itself; a miss stands on no entry.
  EPTreeIterator find(uint32_t key, bool exact) const;

  const std::shared_ptr<Block>& root() const { return root_; }
  FreeBlocksAllocator* allocator() const { return allocator_; }

 private:
  enum class Descent { kBegin, kEnd, kFind };
  EPTreeIterator Descend(Descent descent, uint32_t key, bool exact) const;

  std::shared_ptr<Block> root_;
  FreeBlocksAllocator* allocator_;
};

}  // namespace orvel
