#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "freespace/ptree_iterator.h"
#include "freespace/rtree.h"

namespace orvel {

class FreeBlocksAllocator;

// A position among the level-1 entries of an EPTree: one RTree position per level, the root
// first. Each lower level's tree is the block named by the entry the level above stands on.
class EPTreeIterator {
 public:
  using Level = OwningPTreeIterator<RTree>;

  EPTreeIterator(FreeBlocksAllocator* allocator, std::vector<Level> levels);

  // Stands on a level-1 entry.
  bool HasEntry() const { return levels_.back().iterator.HasEntry(); }
  // Every level at its first entry (a level without a leaf does not count against it).
  bool IsFirst() const;
  // The current level-1 entry: the first block number an FTrees block covers, and its number.
  uint32_t key() const { return levels_.back().iterator.key(); }
  uint32_t value() const { return levels_.back().iterator.value(); }

  // Past the last entry every upper level stays on its last entry; stepping on from there
  // changes nothing.
  EPTreeIterator& operator++();
  EPTreeIterator operator++(int);
  // The first entry stays unchanged.
  EPTreeIterator& operator--();
  EPTreeIterator operator--(int);

  const std::vector<Level>& levels() const { return levels_; }

 private:
  // The EPTree level of element i.
  uint8_t LevelOf(std::size_t i) const { return static_cast<uint8_t>(levels_.size() - i); }
  // Replaces the elements below p by the blocks their upper entries name, each at its first
  // entry or at its last.
  void Redescend(std::size_t p, bool to_last);

  FreeBlocksAllocator* allocator_;
  std::vector<Level> levels_;  // never empty
};

}  // namespace orvel
