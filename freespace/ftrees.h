#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "freespace/free_extent.h"
#include "freespace/ftree.h"
#include "freespace/ftrees_iterator.h"

namespace orvel {

// The seven size-class trees of one FTrees block.
class FTrees {
 public:
  explicit FTrees(std::shared_ptr<Block> block);

  // Turns the block into an empty FTrees block; its header bytes are kept.
  void InitBlock();

  const FTree& operator[](std::size_t size_class) const { return trees_.at(size_class); }
  FTree& operator[](std::size_t size_class) { return trees_.at(size_class); }
  const std::shared_ptr<Block>& block() const { return trees_[0].block(); }

  FTreesIterator begin() const;
  FTreesIterator end() const;
  // The extent with the greatest start not above key, the only one of the block that can
  // hold block key; when every extent starts above key, the lowest. With exact, the extent
  // starting at key, or end().
  FTreesIterator find(uint32_t key, bool exact) const;

  // The key that divides the extents of all seven trees in two halves of about one size, each
  // of which, built afresh in a block of its own, leaves room for one more extent; nothing
  // when no key leaves both halves extents and room.
  std::optional<uint32_t> FindSplitKey() const;
  // Builds into first and second, two freshly initialised FTrees, every extent that starts
  // below the split key and every other one. False, with first and second untouched, when the
  // block cannot be divided.
  bool Split(FTrees& first, FTrees& second, uint32_t& split_key) const;

 private:
  std::array<FTree, kSizeClassesCount> trees_;
};

}  // namespace orvel
