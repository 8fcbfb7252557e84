#pragma once

#include <cstdint>
#include <memory>

#include "freespace/eptree.h"
#include "freespace/eptree_iterator.h"
#include "freespace/free_extent.h"
#include "freespace/ftree.h"

namespace orvel {

class FreeBlocksAllocator;

// A position among the extents of one size class across all FTrees blocks: the level-1 EPTree
// entry of the FTrees block that holds it, that block's tree of the class and the position in
// it. A position that designates no extent is the end of the class (or a place to insert at).
class SizeClassTreeIterator {
 public:
  SizeClassTreeIterator(FreeBlocksAllocator* allocator, uint64_t size_class, std::shared_ptr<EPTree> eptree,
                        EPTreeIterator eptree_iterator, std::shared_ptr<FTree> ftree, FTree::iterator position);

  // Designates an extent.
  bool IsValid() const { return position_.HasEntry(); }
  FreeExtent operator*() const { return *position_; }

  // Past the highest extent of the class: the end position.
  SizeClassTreeIterator& operator++();
  SizeClassTreeIterator operator++(int);
  // The lowest extent of the class stays where it is.
  SizeClassTreeIterator& operator--();
  SizeClassTreeIterator operator--(int);

  // Equal when both have no leaf position, or stand at one index of one leaf; the EPTree
  // positions are not compared.
  bool operator==(const SizeClassTreeIterator& other) const { return position_ == other.position_; }

  uint64_t size_class() const { return size_class_; }
  const std::shared_ptr<EPTree>& eptree() const { return eptree_; }
  const EPTreeIterator& eptree_iterator() const { return eptree_iterator_; }
  const std::shared_ptr<FTree>& ftree() const { return ftree_; }
  const FTree::iterator& position() const { return position_; }

 private:
  std::shared_ptr<FTree> LoadClassTree(const EPTreeIterator& entry) const;

  FreeBlocksAllocator* allocator_;
  uint64_t size_class_;
  std::shared_ptr<EPTree> eptree_;
  EPTreeIterator eptree_iterator_;
  std::shared_ptr<FTree> ftree_;
  FTree::iterator position_;
};

}  // namespace orvel
