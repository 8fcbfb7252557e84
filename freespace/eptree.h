#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "freespace/block_range.h"
#include "freespace/eptree_iterator.h"
#include "freespace/rtree.h"
#include "freespace/tree_block_reservation.h"
#include "storage/block.h"

namespace orvel {

class FreeBlocksAllocator;

// The index over a quota's FTrees blocks: a tree of at most three levels of EPTree blocks,
// rooted in the allocator block, whose level-1 entries map the first block number each FTrees
// block covers to that block's number.
class EPTree {
 public:
  // The allocator is not owned; blocks below the root are loaded through it. With an allocator
  // the root is the allocator's block as its open change sees it.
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
  // The level-1 entry whose range holds key: the greatest key not above key, or the first entry
  // when every key is above it. Where a stale separator leads find past that entry, this steps
  // back to it at every level.
  EPTreeIterator FindCovering(uint32_t key) const;

  // Adds a level-1 entry, splitting full EPTree blocks up to a new root level. False, with
  // nothing changed, when the key is present, the root is full at the third level, or no
  // blocks are found for the split.
  bool insert(const RTreeEntry& entry);
  // Removes the level-1 entry position stands on; emptied blocks below the root go to released
  // and lose their entries above. Every position is stale afterwards.
  void erase(const EPTreeIterator& position, std::vector<BlockRange>& released);
  bool EraseKey(uint32_t key, std::vector<BlockRange>& released);
  // Inserts the entries of [first, last) of an RTree; all of them, or none.
  bool InsertRange(const RTree::iterator& first, const RTree::iterator& last);
  // A block for a new EPTree block: from the metadata-block cache, else reserved.
  uint32_t AllocBlock(uint32_t hint, std::vector<TreeBlockReservation>& reservations);

  // An insertion worked out and supplied with every block it needs before anything is written.
  struct PreparedInsert {
    struct Split {
      std::size_t element;  // of path: the block that divides
      uint32_t key;         // its split key
    };
    EPTreeIterator path;
    uint32_t key;
    std::vector<Split> splits;      // bottom up
    uint32_t cache_blocks = 0;      // the first blocks of the split come from the cache
    std::vector<uint32_t> reserved; // then these
  };
  // Inside a change: checks that an entry of key can go in and secures its blocks, leaving
  // cache_blocks_kept cache blocks to the caller. Only reservations are recorded.
  std::optional<PreparedInsert> PrepareInsert(uint32_t key, uint32_t cache_blocks_kept);
  // Makes a prepared insertion with the entry's value, then takes the reserved blocks out of
  // the free space.
  bool ApplyInsert(const PreparedInsert& prepared, uint32_t value);

  // The allocator's block while there is an allocator, inside a change its copy.
  std::shared_ptr<Block> root() const;
  FreeBlocksAllocator* allocator() const { return allocator_; }

 private:
  enum class Descent { kBegin, kEnd, kFind, kCovering };
  EPTreeIterator Descend(Descent descent, uint32_t key, bool exact) const;
  FreeBlocksAllocator& RequireAllocator() const;
  // The split key of a full block, when both halves and the pending key fit fresh blocks.
  static std::optional<uint32_t> PlanSplit(const RTree& tree, uint32_t pending_key, bool is_root);
  // Removes the entries at and above key, from the last one back.
  static void EraseFrom(RTree& tree, uint32_t key);

  std::shared_ptr<Block> root_;
  FreeBlocksAllocator* allocator_;
};

}  // namespace orvel
