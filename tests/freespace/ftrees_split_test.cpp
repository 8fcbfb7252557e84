// The division of an FTrees block in two fresh ones.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "freespace/ftrees.h"
#include "freespace_fixture.h"
#include "support/freespace_builder.h"
#include "tree_checker.h"

namespace orvel {
namespace {

using freespace_test::CheckedEntry;
using freespace_test::LeafKind;
using freespace_test::MemoryTreeBlock;
using testimage::Extent;

std::shared_ptr<Block> EmptyFTreesBlock() { return MemoryTreeBlock(testimage::EncodeFTreesBlock(12, {}).bytes); }

// Two empty FTrees blocks that a split builds into.
struct SplitHalves {
  std::shared_ptr<Block> first_block = EmptyFTreesBlock();
  std::shared_ptr<Block> second_block = EmptyFTreesBlock();
  FTrees first{first_block};
  FTrees second{second_block};
};

// The extents of all seven trees, each tree and the node allocator checked.
std::vector<FreeExtent> CheckedExtents(const Block& block) {
  std::vector<std::string> problems;
  std::vector<uint32_t> nodes;
  std::vector<FreeExtent> extents;
  for (std::size_t c = 0; c < kSizeClassesCount; ++c) {
    auto tree = freespace_test::WalkTree(block.Data(), LeafKind::kFTree, testimage::FTreeHeaderOffset(12, c),
                                         "class " + std::to_string(c), problems);
    nodes.insert(nodes.end(), tree.nodes.begin(), tree.nodes.end());
    for (const auto& entry : tree.entries)
      extents.push_back({entry.key, (entry.value + 1) << kSizeClassShifts[c], static_cast<uint16_t>(c)});
  }
  freespace_test::CheckNodeAllocator(block.Data(), testimage::TreeBlockKind::kFTrees, nodes, "block", problems);
  for (const auto& problem : problems) ADD_FAILURE() << problem;
  std::sort(extents.begin(), extents.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  return extents;
}

// 85 extents in each of the classes 6 down to 1, in bands of ascending keys, then 90 of class
// 0 above them all: the largest tree alone is class 0, whose median leaves 555 extents below
// it.
std::vector<Extent> CrowdedBelowTheLargestTree() {
  const std::vector<uint32_t> bands{0, 0x60000000, 0x50000000, 0x40000000, 0x30000000, 0x20000000, 0x00400000};
  std::vector<Extent> extents;
  for (uint8_t c = 6; c >= 1; --c) {
    const uint32_t unit = 1u << kSizeClassShifts[c];
    for (uint32_t i = 0; i < 85; ++i) extents.push_back({.start = bands[c] + unit * i, .blocks = unit, .size_class = c});
  }
  for (uint32_t i = 0; i < 90; ++i) extents.push_back({.start = 0x70000000 + 2 * i, .blocks = 1, .size_class = 0});
  return extents;
}

TEST(FTreesSplit, MedianOfAllTreesKeepsBothHalvesInTheirBlocks) {
  const auto extents = CrowdedBelowTheLargestTree();
  FTrees source(MemoryTreeBlock(testimage::EncodeFTreesBlock(12, extents, {.leaf_fill = 7, .inner_fill = 6}).bytes));
  // The median of the largest tree would put 6 x 85 + 45 extents in one half, built in nodes
  // of five: 144 nodes in a block of 125.
  EXPECT_GT(6 * FTree::NodesToBuild(85).value() + FTree::NodesToBuild(45).value(), source[0].NodesCount());

  SplitHalves halves;
  uint32_t split_key = 0;
  ASSERT_TRUE(source.Split(halves.first, halves.second, split_key));

  std::vector<FreeExtent> all;
  for (const auto& extent : extents) all.push_back(freespace_test::ToFreeExtent(extent));
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  EXPECT_EQ(split_key, all[all.size() / 2].start);
  const auto lower = CheckedExtents(*halves.first_block);
  const auto upper = CheckedExtents(*halves.second_block);
  EXPECT_EQ(lower, std::vector<FreeExtent>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2)));
  EXPECT_EQ(upper, std::vector<FreeExtent>(all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2), all.end()));
  // Room for the extent that could not go in before.
  EXPECT_GT(halves.first[0].FreeNodesCount(), 0u);
  EXPECT_GT(halves.second[0].FreeNodesCount(), 0u);
}

TEST(FTreesSplit, BlockThatCannotBeDividedLeavesTheNewBlocksAlone) {
  FTrees source(MemoryTreeBlock(testimage::EncodeFTreesBlock(12, {{.start = 64, .blocks = 64, .size_class = 2}}).bytes));
  EXPECT_FALSE(source.FindSplitKey().has_value());
  auto first_block = EmptyFTreesBlock();
  auto second_block = EmptyFTreesBlock();
  const std::vector<uint8_t> fresh(first_block->Data().begin(), first_block->Data().end());
  FTrees first(first_block);
  FTrees second(second_block);
  uint32_t split_key = 7;
  EXPECT_FALSE(source.Split(first, second, split_key));
  EXPECT_EQ(split_key, 7u);
  EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), first_block->Data().begin()));
  EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), second_block->Data().begin()));
}

// In a damaged block two trees hold one start; the one at the split key goes up with it.
TEST(FTreesSplit, EveryExtentAtTheSplitKeyGoesToTheSecondHalf) {
  FTrees source(MemoryTreeBlock(testimage::EncodeFTreesBlock(12, {{.start = 5, .blocks = 1, .size_class = 0},
                                                                   {.start = 6, .blocks = 1, .size_class = 0},
                                                                   {.start = 16, .blocks = 1, .size_class = 0},
                                                                   {.start = 17, .blocks = 1, .size_class = 0},
                                                                   {.start = 18, .blocks = 1, .size_class = 0},
                                                                   {.start = 8, .blocks = 8, .size_class = 1},
                                                                   {.start = 16, .blocks = 8, .size_class = 1}})
                                        .bytes));
  SplitHalves halves;
  uint32_t split_key = 0;
  ASSERT_TRUE(source.Split(halves.first, halves.second, split_key));
  EXPECT_EQ(split_key, 16u);
  std::vector<uint32_t> lower;
  for (const auto& extent : CheckedExtents(*halves.first_block)) lower.push_back(extent.start);
  EXPECT_EQ(lower, (std::vector<uint32_t>{5, 6, 8}));
  EXPECT_EQ(CheckedExtents(*halves.second_block).size(), 4u);
  EXPECT_EQ(halves.second[1].begin().key(), 16u);
  EXPECT_EQ(halves.second[0].begin().key(), 16u);
}

}  // namespace
}  // namespace orvel
