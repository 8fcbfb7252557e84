/*
 * Walks the extents of one size class across FTrees blocks as one sequence. A step first moves
 * inside the current tree; when that tree has nothing more in the direction, the EPTree iterator
 * supplies the neighbouring block, its tree of the class is loaded, and blocks without extents of
 * the class are passed over. The EPTree entry, the tree and the position change together, so after
 * a step they describe the same block.
 */
#include "freespace/size_class_tree_iterator.h"

#include "freespace/free_blocks_allocator.h"

namespace orvel {

SizeClassTreeIterator::SizeClassTreeIterator(FreeBlocksAllocator* allocator, uint64_t size_class,
                                             std::shared_ptr<EPTree> eptree, EPTreeIterator eptree_iterator,
                                             std::shared_ptr<FTree> ftree, FTree::iterator position)
    : allocator_(allocator),
      size_class_(size_class),
      eptree_(std::move(eptree)),
      eptree_iterator_(std::move(eptree_iterator)),
      ftree_(std::move(ftree)),
      position_(std::move(position)) {}

std::shared_ptr<FTree> SizeClassTreeIterator::LoadClassTree(const EPTreeIterator& entry) const {
  return std::make_shared<FTree>(allocator_->LoadMetadataBlock(entry.value(), false), size_class_);
}

SizeClassTreeIterator& SizeClassTreeIterator::operator++() {
  ++position_;
  if (position_.HasEntry()) return *this;
  for (;;) {
    ++eptree_iterator_;
    // Past the last FTrees block: back onto it, at the end of its tree.
    if (!eptree_iterator_.HasEntry()) {
      --eptree_iterator_;
      return *this;
    }
    auto tree = LoadClassTree(eptree_iterator_);
    // Taken before the move below, which leaves tree null.
    auto first = tree->begin();
    ftree_ = std::move(tree);
    position_ = std::move(first);
    if (position_.HasEntry()) return *this;
  }
}

SizeClassTreeIterator SizeClassTreeIterator::operator++(int) {
  SizeClassTreeIterator copy = *this;
  ++*this;
  return copy;
}

SizeClassTreeIterator& SizeClassTreeIterator::operator--() {
  // A position without a leaf, or at the first one, has no predecessor in this tree, so both go on
  // to the earlier blocks.
  if (position_.HasLeaf() && !position_.IsFirst()) {
    --position_;
    return *this;
  }
  // The nearest earlier block with an extent of the class; until it is found nothing moves.
  EPTreeIterator earlier = eptree_iterator_;
  while (!earlier.IsFirst()) {
    --earlier;
    auto tree = LoadClassTree(earlier);
    if (tree->empty()) continue;
    // The empty check above guarantees that one step back from the end lands on an extent.
    auto last = tree->end();
    --last;
    eptree_iterator_ = std::move(earlier);
    ftree_ = std::move(tree);
    position_ = std::move(last);
    return *this;
  }
  return *this;
}

SizeClassTreeIterator SizeClassTreeIterator::operator--(int) {
  SizeClassTreeIterator copy = *this;
  --*this;
  return copy;
}

}  // namespace orvel
