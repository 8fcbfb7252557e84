#include "freespace/ftrees.h"

#include <algorithm>
#include <optional>
#include <vector>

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
  auto positions = MakePositions(trees_, [key](const FTree& tree) { return tree.FindFloor(key); });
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

std::optional<uint32_t> FTrees::FindSplitKey() const {
  std::array<std::vector<uint32_t>, kSizeClassesCount> starts;
  std::vector<uint32_t> all;
  for (std::size_t c = 0; c < kSizeClassesCount; ++c) {
    for (auto it = trees_[c].begin(); it.HasEntry(); ++it) starts[c].push_back(it.key());
    all.insert(all.end(), starts[c].begin(), starts[c].end());
  }
  if (all.size() < 2) return std::nullopt;
  // The median of all extents together: a median of one tree alone can leave the others
  // crowding one half.
  std::sort(all.begin(), all.end());
  auto split = all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2);
  if (*split == all.front()) split = std::upper_bound(all.begin(), all.end(), all.front());
  if (split == all.end()) return std::nullopt;
  const uint32_t split_key = *split;

  std::size_t lower_nodes = 0;
  std::size_t upper_nodes = 0;
  for (std::size_t c = 0; c < kSizeClassesCount; ++c) {
    const auto below = static_cast<std::size_t>(
        std::lower_bound(starts[c].begin(), starts[c].end(), split_key) - starts[c].begin());
    const auto lower = FTree::NodesToBuild(below);
    const auto upper = FTree::NodesToBuild(starts[c].size() - below);
    if (!lower || !upper) return std::nullopt;
    lower_nodes += *lower;
    upper_nodes += *upper;
  }
  // One more node for an extent that goes into a tree the half leaves empty.
  const std::size_t capacity = trees_[0].NodesCount();
  if (lower_nodes + 1 > capacity || upper_nodes + 1 > capacity) return std::nullopt;
  return split_key;
}

bool FTrees::Split(FTrees& first, FTrees& second, uint32_t& split_key) const {
  const auto key = FindSplitKey();
  if (!key) return false;
  for (const FTrees* half : {&first, &second})
    if (half->trees_[0].FreeNodesCount() != half->trees_[0].NodesCount()) return false;
  split_key = *key;
  for (std::size_t c = 0; c < kSizeClassesCount; ++c) {
    const FTree& tree = trees_[c];
    // The first extent at or above the key: the floor search stands on one below it, or on
    // the first entry of a leaf that begins above it.
    auto at = tree.find(split_key, false);
    if (at.HasEntry() && at.key() < split_key) ++at;
    if (!first[c].InsertRange(tree.begin(), at) || !second[c].InsertRange(at, tree.end())) return false;
  }
  return true;
}

}  // namespace orvel
