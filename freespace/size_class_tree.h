#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "freespace/block_range.h"
#include "freespace/eptree.h"
#include "freespace/ftree.h"
#include "freespace/size_class_tree_iterator.h"

namespace orvel {

class FreeBlocksAllocator;

// The extents of one size class as one sequence across all FTrees blocks, each in the FTree of
// the class in the block whose EPTree range holds its start. Made on the spot by its users.
class SizeClassTree {
 public:
  SizeClassTree(FreeBlocksAllocator* allocator, uint64_t size_class);

  // Without exact: the extent with the greatest start not above key; when there is none, the
  // lowest extent; in a class without extents, end(). With exact: the extent starting at key,
  // or end().
  SizeClassTreeIterator find(uint32_t key, bool exact) const;
  SizeClassTreeIterator begin() const;
  SizeClassTreeIterator end() const;
  // Where an extent starting at key goes: a position in the tree of the block whose EPTree
  // range holds key.
  SizeClassTreeIterator FindBlock(uint32_t key) const;

  // Records an extent {start, length code}. False, with nothing changed, when the class holds
  // an extent of that start, the code is above 15, or the extent cannot be recorded (its
  // FTrees block is full and cannot be divided, or the EPTree cannot index the new half).
  bool insert(const FTreeEntry& entry);
  bool InsertAt(const SizeClassTreeIterator& position, const FTreeEntry& entry);
  // Removes the extent at a valid position; an FTrees block left without extents is given up
  // (the one covering block 0 excepted) and appended to released with the EPTree blocks that
  // empty with it. Every position is stale afterwards.
  void erase(const SizeClassTreeIterator& position, std::vector<BlockRange>& released);
  bool EraseKey(uint32_t key, std::vector<BlockRange>& released);
  // Rewrites the length code of the extent starting at key in place; false when there is none.
  bool RewriteLengthCode(uint32_t key, uint8_t code);

 private:
  std::shared_ptr<EPTree> MakeEPTree() const;
  std::shared_ptr<FTree> LoadClassTree(const EPTreeIterator& entry) const;
  SizeClassTreeIterator Position(std::shared_ptr<EPTree> eptree, EPTreeIterator entry, std::shared_ptr<FTree> tree,
                                 FTree::iterator position) const;
  bool InsertAtPosition(const SizeClassTreeIterator& position, const FTreeEntry& entry);
  bool SplitBlockAndInsert(const SizeClassTreeIterator& position, const FTreeEntry& entry);
  void EraseAt(const SizeClassTreeIterator& position, std::vector<BlockRange>& released);

  FreeBlocksAllocator* allocator_;
  uint64_t size_class_;
};

}  // namespace orvel
