#pragma once

#include <array>
#include <bitset>
#include <cstdint>

#include "freespace/free_extent.h"
#include "freespace/ftree.h"

namespace orvel {

// Walks the extents of the seven trees of one FTrees block merged in ascending start order,
// both ways. Moving forward, every other tree stands at its first entry above the current
// one; moving backward, at its last entry below it, unless its exhausted bit says it has
// nothing more to give backward.
class FTreesIterator {
 public:
  using Position = OwningPTreeIterator<FTree>;
  using Positions = std::array<Position, kSizeClassesCount>;

  FTreesIterator() = default;
  // Arranged for moving forward, standing on the entry of tree current.
  FTreesIterator(Positions positions, uint64_t current);
  // Arranged for moving forward, standing on the lowest start among the positions.
  static FTreesIterator Lowest(Positions positions);

  // Stands on an extent.
  bool HasEntry() const { return positions_[current_].iterator.HasEntry(); }
  // Stepping back from here would leave the block (also true in a block without extents).
  bool IsBegin() const;

  FreeExtent operator*() const { return *positions_[current_].iterator; }
  FTreesIterator& operator++();
  FTreesIterator operator++(int);
  FTreesIterator& operator--();
  FTreesIterator operator--(int);
  // Equal when the current tree is the same and its positions agree.
  bool operator==(const FTreesIterator& other) const;

 private:
  void ForwardPick();
  void BackwardPick();
  // Whether tree i has an entry to offer in the current direction.
  bool Qualifies(std::size_t i) const { return positions_[i].iterator.HasEntry() && !exhausted_[i]; }
  uint32_t Key(std::size_t i) const { return positions_[i].iterator.key(); }

  Positions positions_{};
  uint64_t current_ = 0;
  bool forward_ = true;
  std::bitset<kSizeClassesCount> exhausted_{};
};

}  // namespace orvel
