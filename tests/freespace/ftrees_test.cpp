#include "freespace/ftrees.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "freespace/ftrees_iterator.h"
#include "freespace_fixture.h"
#include "support/freespace_builder.h"

namespace orvel {
namespace {

using freespace_test::MemoryTreeBlock;
using freespace_test::ToFreeExtents;
using testimage::Extent;

std::vector<FreeExtent> Forward(const FTrees& trees, FTreesIterator it) {
  std::vector<FreeExtent> extents;
  for (; it != trees.end() && extents.size() < 1000; ++it) extents.push_back(*it);
  return extents;
}

std::vector<FreeExtent> BackwardFromEnd(const FTrees& trees) {
  std::vector<FreeExtent> extents;
  for (auto it = trees.end(); !it.IsBegin() && extents.size() < 1000;) {
    --it;
    extents.push_back(*it);
  }
  return extents;
}

// Three trees: classes 0, 2 and 5.
const std::vector<Extent> kThreeTrees = {{.start = 100, .blocks = 1, .size_class = 0},
                                         {.start = 400, .blocks = 1, .size_class = 0},
                                         {.start = 128, .blocks = 64, .size_class = 2},
                                         {.start = 1024, .blocks = 64, .size_class = 2},
                                         {.start = 262144, .blocks = 262144, .size_class = 5}};

std::vector<uint32_t> Starts(const std::vector<FreeExtent>& extents) {
  std::vector<uint32_t> starts;
  for (const auto& extent : extents) starts.push_back(extent.start);
  return starts;
}

TEST(FTreesIterator, BlockWithoutExtentsBeginsAtItsEnd) {
  FTrees trees(MemoryTreeBlock(testimage::EncodeFTreesBlock(12, {}).bytes));
  EXPECT_EQ(trees.begin(), trees.end());
  EXPECT_TRUE(trees.begin().IsBegin());
  EXPECT_FALSE(trees.begin().HasEntry());
  EXPECT_EQ(trees.find(7, false), trees.end());
}

// Backward from the end every extent comes once: the last extent of the tree that was
// current at the end (tree 0, start 400) must not be skipped.
TEST(FTreesIterator, MergesTheTreesInStartOrderBothWays) {
  FTrees trees(MemoryTreeBlock(testimage::EncodeFTreesBlock(12, kThreeTrees).bytes));
  const std::vector<uint32_t> ascending{100, 128, 400, 1024, 262144};
  EXPECT_EQ(Starts(Forward(trees, trees.begin())), ascending);
  EXPECT_EQ(Starts(BackwardFromEnd(trees)), std::vector<uint32_t>(ascending.rbegin(), ascending.rend()));
  EXPECT_TRUE(trees.begin().IsBegin());
}

TEST(FTreesIterator, StepBackThenForwardReturnsToTheSameExtent) {
  FTrees trees(MemoryTreeBlock(testimage::EncodeFTreesBlock(12, kThreeTrees).bytes));
  auto it = trees.find(400, true);
  ASSERT_EQ((*it).start, 400u);
  const auto at_400 = it;
  EXPECT_EQ((*--it).start, 128u);
  EXPECT_EQ((*++it).start, 400u);
  EXPECT_EQ(it, at_400);
  EXPECT_EQ((*++it).start, 1024u);
  EXPECT_EQ((*--it).start, 400u);
  EXPECT_EQ((*--it).start, 128u);
  EXPECT_EQ((*--it).start, 100u);
  EXPECT_TRUE(it.IsBegin());
  EXPECT_EQ((*++it).start, 128u);
}

// Every size class in one block, several extents in some, with trees of more than one leaf.
TEST(FTreesIterator, WalksAllSevenSizeClasses) {
  std::vector<Extent> extents = testimage::SplitIntoExtents(testimage::AllSizeClassesRanges());
  for (uint32_t start = 10; start < 30; start += 2) extents.push_back({.start = start, .blocks = 1, .size_class = 0});
  extents.push_back({.start = 32, .blocks = 16, .size_class = 1});
  std::sort(extents.begin(), extents.end(), [](const Extent& x, const Extent& y) { return x.start < y.start; });
  FTrees trees(MemoryTreeBlock(testimage::EncodeFTreesBlock(13, extents, {.leaf_fill = 2, .inner_fill = 2}).bytes));

  const auto expected = ToFreeExtents(extents);
  EXPECT_EQ(Forward(trees, trees.begin()), expected);
  EXPECT_EQ(BackwardFromEnd(trees), std::vector<FreeExtent>(expected.rbegin(), expected.rend()));
  for (uint16_t c = 0; c < kSizeClassesCount; ++c)
    EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [c](const FreeExtent& x) { return x.size_class == c; }));
}

struct FindCase {
  uint32_t key;
  bool exact;
  std::optional<uint32_t> start;  // empty: end()
};

class FTreesFind : public ::testing::TestWithParam<FindCase> {};

TEST_P(FTreesFind, StandsOnTheGreatestStartNotAboveTheKeyOrTheLowest) {
  const FindCase& c = GetParam();
  FTrees trees(MemoryTreeBlock(testimage::EncodeFTreesBlock(12, kThreeTrees).bytes));
  auto it = trees.find(c.key, c.exact);
  if (!c.start) {
    EXPECT_EQ(it, trees.end());
    return;
  }
  ASSERT_TRUE(it.HasEntry());
  EXPECT_EQ((*it).start, *c.start);
  // The other trees stand past the key: the walk goes on in order from here.
  std::vector<uint32_t> rest = Starts(Forward(trees, it));
  EXPECT_TRUE(std::is_sorted(rest.begin(), rest.end()));
  EXPECT_EQ(rest.size(), static_cast<std::size_t>(std::count_if(kThreeTrees.begin(), kThreeTrees.end(),
                                                                [&](const Extent& x) { return x.start >= *c.start; })));
}

INSTANTIATE_TEST_SUITE_P(Keys, FTreesFind,
                         ::testing::Values(FindCase{500, false, 400}, FindCase{10, false, 100},
                                           FindCase{300000, false, 262144}, FindCase{128, false, 128},
                                           FindCase{1023, false, 400}, FindCase{500, true, std::nullopt},
                                           FindCase{1024, true, 1024}, FindCase{100, true, 100}));

// A leaf that lost its first entry keeps the separator above it; a search between the two
// must still find the tree's true predecessor in the leaf before, not the leaf's first entry
// and not a smaller start of another tree.
TEST(FTreesFind, FindsThePredecessorBehindAStaleSeparator) {
  std::vector<Extent> extents{{.start = 8, .blocks = 8, .size_class = 1}};
  for (uint32_t start : {10, 20, 30, 50, 60}) extents.push_back({.start = start, .blocks = 1, .size_class = 0});
  auto encoded = testimage::EncodeFTreesBlock(12, extents, {.leaf_fill = 2, .inner_fill = 3});
  const testimage::TreeNodes& tree0 = encoded.trees[0];
  ASSERT_EQ(tree0.levels[0].size(), 3u);  // leaves 10 20 | 30 50 | 60, separators 30 and 60
  // Erase 30 as the tree does: the leaf shifts, the separator stays.
  testimage::PutFTreeLeaf(encoded.bytes, tree0.levels[0][1], std::vector<uint32_t>{50}, std::vector<uint8_t>{0});
  testimage::PutTreeHeader(encoded.bytes, testimage::FTreeHeaderOffset(12, 0),
                           {.height = tree0.height, .root_offset = tree0.root_offset, .item_count = 4});
  FTrees trees(MemoryTreeBlock(encoded.bytes));

  for (uint32_t key : {30u, 40u, 49u}) {
    auto it = trees.find(key, false);
    ASSERT_TRUE(it.HasEntry()) << key;
    EXPECT_EQ(*it, (FreeExtent{20, 1, 0})) << key;
    EXPECT_EQ(Starts(Forward(trees, it)), (std::vector<uint32_t>{20, 50, 60})) << key;
    EXPECT_EQ((*--it).start, 10u) << key;
    EXPECT_EQ((*--it).start, 8u) << key;
  }
  EXPECT_EQ((*trees.find(50, false)).start, 50u);
  EXPECT_EQ(trees.find(30, true), trees.end());
}

// Two trees with one start (only a damaged block has that): forward the lower tree first,
// backward the higher.
TEST(FTreesIterator, EqualStartsGoLowerTreeFirstForwardAndHigherFirstBackward) {
  FTrees trees(MemoryTreeBlock(testimage::EncodeFTreesBlock(12, {{.start = 16, .blocks = 1, .size_class = 0},
                                                                 {.start = 16, .blocks = 8, .size_class = 1}})
                                   .bytes));
  const auto forward = Forward(trees, trees.begin());
  ASSERT_EQ(forward.size(), 2u);
  EXPECT_EQ(forward[0].size_class, 0);
  EXPECT_EQ(forward[1].size_class, 1);
  const auto backward = BackwardFromEnd(trees);
  ASSERT_EQ(backward.size(), 2u);
  EXPECT_EQ(backward[0].size_class, 1);
  EXPECT_EQ(backward[1].size_class, 0);
}

}  // namespace
}  // namespace orvel
