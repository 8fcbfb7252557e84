/*
 * Steps an EPTree position forward and back across block boundaries. A step climbs from level 1 to
 * the nearest level that can still move, moves it, and has Redescend reload the blocks beneath.
 * Both directions then compare the new level-1 key with the old one and throw when the order is
 * broken.
 */
#include "freespace/eptree_iterator.h"

#include <stdexcept>

#include "freespace/free_blocks_allocator.h"
#include "storage/orvel_error.h"

namespace orvel {

EPTreeIterator::EPTreeIterator(FreeBlocksAllocator* allocator, std::vector<Level> levels)
    : allocator_(allocator), levels_(std::move(levels)) {
  if (levels_.empty()) throw std::invalid_argument("EPTreeIterator: no levels");
}

bool EPTreeIterator::IsFirst() const {
  for (const auto& level : levels_)
    if (level.iterator.HasLeaf() && !level.iterator.IsFirst()) return false;
  return true;
}

// Runs top down, because each element is loaded through the entry of the one above, which may just
// have been replaced. With three levels and p = 0, element 1 loads as level 2, then element 2 as
// level 1.
void EPTreeIterator::Redescend(std::size_t p, bool to_last) {
  for (std::size_t q = p + 1; q < levels_.size(); ++q) {
    auto tree = RTree::LoadChild(*allocator_, levels_[q - 1].iterator.value(), LevelOf(q));
    auto position = to_last ? tree->end() : tree->begin();
    if (to_last) --position;
    levels_[q] = Level{std::move(tree), std::move(position)};
  }
}

EPTreeIterator& EPTreeIterator::operator++() {
  if (!HasEntry()) return *this;
  const uint32_t previous = key();
  std::size_t p = levels_.size() - 1;
  ++levels_[p].iterator;
  while (!levels_[p].iterator.HasEntry()) {
    if (p == 0) {
      // Exhausted: the upper levels go back onto their last entries, level 1 stays past its last.
      for (std::size_t q = 0; q + 1 < levels_.size(); ++q) --levels_[q].iterator;
      return *this;
    }
    --p;
    ++levels_[p].iterator;
  }
  Redescend(p, false);
  // Lower blocks of later entries hold greater keys; anything else would walk in circles.
  if (key() <= previous) throw OrvelException(OrvelError::kFreeBlocksAllocatorCorrupted);
  return *this;
}

EPTreeIterator EPTreeIterator::operator++(int) {
  EPTreeIterator copy = *this;
  ++*this;
  return copy;
}

EPTreeIterator& EPTreeIterator::operator--() {
  std::size_t p = levels_.size() - 1;
  // Nothing moves during the climb, so returning at the root leaves the position intact.
  while (!levels_[p].iterator.HasLeaf() || levels_[p].iterator.IsFirst()) {
    if (p == 0) return *this;
    --p;
  }
  // Past the last entry there is no key to compare, so stepping back skips the order check.
  const bool had_entry = HasEntry();
  const uint32_t previous = had_entry ? key() : 0;
  --levels_[p].iterator;
  Redescend(p, true);
  if (had_entry && key() >= previous) throw OrvelException(OrvelError::kFreeBlocksAllocatorCorrupted);
  return *this;
}

EPTreeIterator EPTreeIterator::operator--(int) {
  EPTreeIterator copy = *this;
  --*this;
  return copy;
}

}  // namespace orvel
