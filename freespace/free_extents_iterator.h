#pragma once

#include <cstdint>
#include <memory>

#include "freespace/eptree.h"
#include "freespace/eptree_iterator.h"
#include "freespace/free_extent.h"
#include "freespace/ftrees.h"
#include "freespace/ftrees_iterator.h"

namespace orvel {

class FreeBlocksAllocator;

// Every free extent of one allocator in ascending start order: the level-1 entries of the
// EPTree in order, and inside the FTrees block of each the seven trees merged. An iterator
// that stands on no extent is the end. Walks check that starts ascend strictly.
class FreeExtentsIterator {
 public:
  // The allocator is not owned and must outlive the iterator. The three throw OrvelException:
  // the error of a block that cannot be loaded, or kFreeBlocksAllocatorCorrupted for damaged
  // trees, among them an EPTree without any level-1 entry.
  static FreeExtentsIterator Begin(FreeBlocksAllocator* allocator);
  static FreeExtentsIterator End(FreeBlocksAllocator* allocator);
  // With exact: the extent starting at block, else End. Without: the extent with the greatest
  // start not above block, else the lowest extent, else End.
  static FreeExtentsIterator Find(FreeBlocksAllocator* allocator, uint32_t block, bool exact);

  bool IsOnExtent() const { return ftrees_iterator_.HasEntry(); }
  FreeExtent operator*() const { return *ftrees_iterator_; }

  FreeExtentsIterator& operator++();
  FreeExtentsIterator operator++(int);
  // Stepping back from the lowest extent leaves the iterator unchanged.
  FreeExtentsIterator& operator--();
  FreeExtentsIterator operator--(int);

  // Equal when standing on the same extent, or both at the end.
  bool operator==(const FreeExtentsIterator& other) const { return ftrees_iterator_ == other.ftrees_iterator_; }

 private:
  FreeExtentsIterator(FreeBlocksAllocator* allocator, std::shared_ptr<EPTree> eptree, EPTreeIterator eptree_iterator,
                      std::shared_ptr<FTrees> ftrees, FTreesIterator ftrees_iterator);

  static std::shared_ptr<EPTree> MakeEPTree(FreeBlocksAllocator* allocator);
  // The FTrees of the level-1 entry that position stands on.
  std::shared_ptr<FTrees> LoadFTrees(const EPTreeIterator& position) const;
  // Moves on over FTrees blocks without extents; at the end of the EPTree it stays on the last
  // level-1 entry.
  void SkipEmptyBlocks();

  // Members go in this order: the FTrees side is released first.
  FreeBlocksAllocator* allocator_;
  std::shared_ptr<EPTree> eptree_;
  EPTreeIterator eptree_iterator_;
  std::shared_ptr<FTrees> ftrees_;
  FTreesIterator ftrees_iterator_;
};

}  // namespace orvel
