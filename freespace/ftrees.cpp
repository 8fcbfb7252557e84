#include "freespace/ftrees.h"

#include <optional>

namespace orvel {

FTrees::FTrees(std::shared_ptr<Block> block)
    : trees_{FTree(block, 0), FTree(block, 1), FTree(block, 2), FTree(block, 3),
             FTree(block, 4), FTree(block, 5), FTree(block, 6)} {}

void FTrees::InitBlock() { trees_[0].Init(); }

namespace {

// One position per tree, each over its own shared copy of the tree, which keeps the block
// loaded for as long as the position lives.
template <typename Place>
FTreesIterator::Positions MakePositions(const std::array<FTree, kSizeClassesCount>& trees, Place place) {
  FTreesIterator::Positions positions;
  for (std::size_t i = 0; i < kSizeClassesCount; ++i) {
    auto tree = std::make_shared<FTree>(trees[i]);
    positions[i].iterator = place(*tree);
    positions[i].tree = std::move(tree);
  }
  return positions;
}

}  // namespace

FTreesIterator FTrees::begin() const {
  return FTreesIterator::Lowest(MakePositions(trees_, [](const FTree& tree) { return tree.begin(); }));
}

FTreesIterator FTrees::end() const {
  return FTreesIterator(MakePositions(trees_, [](const FTree& tree) { return tree.end(); }), 0);
}

FTreesIterator FTrees::find(uint32_t key, bool exact) const {
  auto positions = MakePositions(trees_, [key](const FTree& tree) {
    auto position = tree.find(key, false);
    // The leaf that the separators pick may begin above key while the leaf before it ends
    // below: the tree's true predecessor is then the entry just before.
    if (position.HasEntry() && position.key() > key && !position.IsFirst()) --position;
    return position;
  });
  auto at_or_below = [&](std::size_t i) {
    return positions[i].iterator.HasEntry() && positions[i].iterator.key() <= key;
  };

  if (exact) {
    bool found = false;
    for (std::size_t i = 0; i < kSizeClassesCount; ++i)
      found = found || (at_or_below(i) && positions[i].iterator.key() == key);
    if (!found) return end();
  }

  // The greatest start not above key; on equal starts the highest tree.
  std::optional<std::size_t> picked;
  for (std::size_t i = 0; i < kSizeClassesCount; ++i)
    if (at_or_below(i) && (!picked || positions[i].iterator.key() >= positions[*picked].iterator.key())) picked = i;
  if (picked) {
    // Every other tree moves past key, as the forward arrangement wants.
    for (std::size_t i = 0; i < kSizeClassesCount; ++i)
      if (i != *picked && at_or_below(i)) ++positions[i].iterator;
    return FTreesIterator(std::move(positions), *picked);
  }
  return FTreesIterator::Lowest(std::move(positions));
}

}  // namespace orvel
