// The extents of one size class across FTrees blocks: search, walk, insertion with the division
// of a full block, and erasure that gives an emptied block up.

#include "freespace/size_class_tree.h"

#include <gtest/gtest.h>

#include <vector>

#include "freespace/eptree.h"
#include "freespace/free_blocks_allocator.h"
#include "freespace_fixture.h"
#include "support/freespace_builder.h"
#include "tree_checker.h"

namespace orvel {
namespace {

using freespace_test::AllocatorChecker;
using freespace_test::AllocatorImage;
using freespace_test::CheckedEntry;
using freespace_test::MakeSeparatorStale;
using freespace_test::Quota;
using freespace_test::StaleSeparatorPlan;
using testimage::Extent;

// FTrees blocks keyed 0, 1000, 2000 and 3000; class 0 has nothing in the block of 1000.
testimage::AllocatorPlan FourBlocks() {
  testimage::AllocatorPlan plan;
  plan.extents = {{.start = 500, .blocks = 2, .size_class = 0},     {.start = 1024, .blocks = 8, .size_class = 1},
                  {.start = 2048, .blocks = 16, .size_class = 1},   {.start = 2500, .blocks = 1, .size_class = 0},
                  {.start = 2600, .blocks = 3, .size_class = 0},    {.start = 3500, .blocks = 4, .size_class = 0}};
  plan.ftrees_blocks = {{.key = 0}, {.key = 1000}, {.key = 2000}, {.key = 3000}};
  // The keys 0 and 1000 go under one level-1 block and 2000 and 3000 under another, so a walk of
  // class 0 from 500 to 2500 skips a block without the class and crosses into the next level-1
  // block.
  plan.eptree_depth = 2;
  plan.level1_entries_per_block = 2;
  return plan;
}

// The cap of 100 ends a walk that runs in a circle, so a broken iterator fails the comparison
// instead of hanging the test.
std::vector<uint32_t> Forward(const SizeClassTree& tree) {
  std::vector<uint32_t> starts;
  for (auto it = tree.begin(); it.IsValid() && starts.size() < 100; ++it) starts.push_back((*it).start);
  return starts;
}

// There is no position before the lowest extent: a decrement there leaves the iterator where it
// is. The loop therefore compares with a copy taken before the step and stops when nothing moved,
// so the lowest start is listed once.
std::vector<uint32_t> Backward(const SizeClassTree& tree) {
  std::vector<uint32_t> starts;
  auto it = tree.end();
  while (starts.size() < 100) {
    const auto before = it;
    --it;
    if (it == before) break;
    starts.push_back((*it).start);
  }
  return starts;
}

std::vector<std::string> Problems(FreeBlocksAllocator& allocator) { return AllocatorChecker().Check(allocator).problems; }

// With exact false a search gives the highest extent that starts at or below key, or the lowest of
// the class if none does. With exact true just an extent starting at key counts.
struct FindCase {
  uint64_t size_class;
  uint32_t key;
  bool exact;
  std::optional<uint32_t> found;  // nothing: end()
};

class SizeClassTreeFind : public ::testing::TestWithParam<FindCase> {};

TEST_P(SizeClassTreeFind, GivesTheFloorAcrossBlocksOrTheLowestOrTheEnd) {
  const auto& c = GetParam();
  AllocatorImage fixture(Quota::kChild4K, FourBlocks());
  SizeClassTree tree(fixture.Open(), c.size_class);
  const auto it = tree.find(c.key, c.exact);
  if (!c.found) {
    EXPECT_FALSE(it.IsValid());
    EXPECT_TRUE(it == tree.end());
    return;
  }
  ASSERT_TRUE(it.IsValid());
  EXPECT_EQ((*it).start, *c.found);
  EXPECT_EQ((*it).size_class, c.size_class);
}

// Key 2047 belongs to the block keyed 2000, whose class-1 extent starts one block later, so the
// floor is 1024 in the block before. Key 2601 lies inside [2600, 2603) but is no start, so the
// exact search gives end(). Class 4 has no extents, which leaves even the inexact search nothing
// to fall back on.
INSTANTIATE_TEST_SUITE_P(
    Keys, SizeClassTreeFind,
    ::testing::Values(FindCase{0, 100, false, 500},    // below every extent: the lowest
                      FindCase{0, 9000, false, 3500},  // above all: the highest
                      FindCase{0, 1500, false, 500},   // its block has none: an earlier block's
                      FindCase{0, 2550, false, 2500}, FindCase{0, 2600, true, 2600},
                      FindCase{0, 2601, true, std::nullopt}, FindCase{1, 2047, false, 1024},
                      FindCase{1, 10, false, 1024}, FindCase{4, 2000, false, std::nullopt},
                      FindCase{4, 2000, true, std::nullopt}));

TEST(SizeClassTree, WalksTheClassAcrossBlocksBothWaysAndStopsAtItsEnds) {
  AllocatorImage fixture(Quota::kChild4K, FourBlocks());
  SizeClassTree tree(fixture.Open(), 0);
  EXPECT_EQ(Forward(tree), (std::vector<uint32_t>{500, 2500, 2600, 3500}));
  EXPECT_EQ(Backward(tree), (std::vector<uint32_t>{3500, 2600, 2500, 500}));
  auto lowest = tree.begin();
  --lowest;
  EXPECT_EQ((*lowest).start, 500u);
  auto highest = tree.find(3500, true);
  ++highest;
  EXPECT_TRUE(highest == tree.end());
  SizeClassTree none(fixture.allocator.get(), 5);
  EXPECT_TRUE(none.begin() == none.end());
}

TEST(SizeClassTree, InsertOfAPresentStartIsRefusedWhateverItsLength) {
  AllocatorImage fixture(Quota::kChild4K, FourBlocks());
  auto* allocator = fixture.Open(true);
  SizeClassTree tree(allocator, 0);
  // Entry 2 is the FTrees block keyed 2000, which holds 2600. Data() shows the live block, so its
  // bytes are copied before the insert.
  auto block = allocator->LoadMetadataBlock(fixture.written.level1_entries[2].value, false);
  const std::vector<uint8_t> before(block->Data().begin(), block->Data().end());
  // Length code 0 stands for one block, while the stored extent has three. The start alone
  // decides, and no byte of the block may change.
  EXPECT_FALSE(tree.insert(FTreeEntry{2600, 0}));
  EXPECT_TRUE(std::equal(before.begin(), before.end(), block->Data().begin()));
  EXPECT_EQ((*tree.find(2600, true)).blocks_count, 3u);
}

TEST(SizeClassTree, InsertGoesIntoTheBlockWhoseRangeHoldsTheStart) {
  AllocatorImage fixture(Quota::kChild4K, FourBlocks());
  auto* allocator = fixture.Open(true);
  SizeClassTree tree(allocator, 0);
  // The entry's second number is the length in units less one: 2 gives three blocks of class 0.
  // The covering block is the one keyed 1000, though it has no class-0 extent yet and the
  // neighbours 500 and 2500 are in other blocks.
  ASSERT_TRUE(tree.insert(FTreeEntry{1500, 2}));
  const auto it = tree.find(1500, true);
  ASSERT_TRUE(it.IsValid());
  EXPECT_EQ(it.eptree_iterator().key(), 1000u);
  EXPECT_EQ(*it, (FreeExtent{1500, 3, 0}));
  EXPECT_TRUE(Problems(*allocator).empty());
}

// Root {0 -> A, 500 -> B}, and B's first key is 800: the entry 500 went away. Block 600 belongs
// to the FTrees block keyed 300, the last entry of A; the EPTree's floor search stands on 800.
TEST(SizeClassTree, ExtentGoesToTheTruePredecessorWhereASeparatorIsStale) {
  AllocatorImage fixture(Quota::kChild4K, StaleSeparatorPlan({{.start = 310, .blocks = 1, .size_class = 0},
                                                              {.start = 850, .blocks = 1, .size_class = 0}}));
  MakeSeparatorStale(fixture);
  auto* allocator = fixture.Open(true);
  // The root sends 600 to B because the separator 500 is below it, and B has nothing lower than
  // 800. FindCovering has to come back to the last entry of A.
  EXPECT_EQ(EPTree(allocator->block(), allocator).find(600, false).key(), 800u);
  EXPECT_EQ(EPTree(allocator->block(), allocator).FindCovering(600).key(), 300u);

  SizeClassTree tree(allocator, 0);
  EXPECT_EQ(tree.FindBlock(600).eptree_iterator().key(), 300u);
  ASSERT_TRUE(allocator->ReleaseBlocks({600, 1}));
  EXPECT_EQ(tree.find(600, true).eptree_iterator().key(), 300u);
  // The same stale separator sends 700 to B, so its floor has to come from A again, while 320 lies
  // below 500 and belongs to A directly.
  EXPECT_EQ((*tree.find(700, false)).start, 600u);
  EXPECT_EQ((*tree.find(320, false)).start, 310u);
  EXPECT_TRUE(Problems(*allocator).empty());
}

// Block 2 holds 721 single-block extents in leaves of seven under inner nodes of six: all its
// 125 nodes are taken.
testimage::AllocatorPlan FullFirstBlock(uint32_t cache_blocks) {
  testimage::AllocatorPlan plan;
  for (uint32_t i = 0; i < 721; ++i) plan.extents.push_back({.start = 4000 + 2 * i, .blocks = 1, .size_class = 0});
  // 721 extents in sevens make 103 leaves; in sixes these need 18 inner nodes, then 3, then the
  // root: 103 + 18 + 3 + 1 = 125.
  plan.ftree_shape = {.leaf_fill = 7, .inner_fill = 6};
  plan.cache_first_block = 100;
  plan.cache_blocks_left = cache_blocks;
  return plan;
}

TEST(SizeClassTree, FullBlockDividesIntoTheCachesFirstBlock) {
  AllocatorImage fixture(Quota::kChild4K, FullFirstBlock(3));
  auto* allocator = fixture.Open(true);
  SizeClassTree tree(allocator, 0);
  ASSERT_TRUE(tree.insert(FTreeEntry{6000, 0}));

  AllocatorChecker checker;
  const auto state = checker.Check(*allocator);
  EXPECT_TRUE(state.problems.empty());
  // The median of the 721 starts; the lower half keeps block 2.
  const uint32_t split_key = 4000 + 2 * 360;
  // The split key is 4720: the 360 starts up to 4718 stay in block 2, and 4720 to 5440 go with the
  // new 6000 to block 100. The cache gave its first block away, so [100, 103) becomes [101, 103).
  EXPECT_EQ(state.level1, (std::vector<CheckedEntry>{{0, 2}, {split_key, 100}}));
  EXPECT_EQ(state.cache_first_block, 101u);
  EXPECT_EQ(state.cache_blocks_left, 2u);
  EXPECT_EQ(state.extents.size(), 722u);
  EXPECT_EQ(tree.find(6000, true).eptree_iterator().value(), 100u);
  EXPECT_EQ(tree.find(split_key - 2, true).eptree_iterator().value(), 2u);
}

TEST(SizeClassTree, FullBlockWithoutACacheBlockRefusesAndWritesNothing) {
  AllocatorImage fixture(Quota::kChild4K, FullFirstBlock(0));
  auto* allocator = fixture.Open(true);
  AllocatorChecker checker;
  // Check loads the tree blocks and keeps them; Snapshot reads the allocator block and those kept,
  // so it has to come after. No second Check runs before the next snapshot, which makes both cover
  // the same blocks in the same order.
  checker.Check(*allocator);
  std::vector<uint8_t> before;
  checker.Snapshot(*allocator, before);
  const uint32_t free_blocks = allocator->Header().free_blocks_count.get();

  EXPECT_FALSE(SizeClassTree(allocator, 0).insert(FTreeEntry{6000, 0}));
  EXPECT_FALSE(allocator->ReleaseBlocks({6000, 1}));
  // A new tree of another class needs a node as well.
  EXPECT_FALSE(allocator->ReleaseBlocks({6008, 8}));
  std::vector<uint8_t> after;
  checker.Snapshot(*allocator, after);
  EXPECT_TRUE(after == before);
  EXPECT_EQ(allocator->Header().free_blocks_count.get(), free_blocks);
  EXPECT_FALSE(allocator->block()->IsDirty());
}

// FTrees blocks keyed 0, 5000 and 6000; the last two hold one extent each, the one of 6000 two
// classes.
testimage::AllocatorPlan ThreeBlocks() {
  testimage::AllocatorPlan plan;
  plan.extents = {{.start = 100, .blocks = 1, .size_class = 0},
                  {.start = 5000, .blocks = 1, .size_class = 0},
                  {.start = 6000, .blocks = 1, .size_class = 0},
                  {.start = 6016, .blocks = 8, .size_class = 1}};
  plan.ftrees_blocks = {{.key = 0}, {.key = 5000}, {.key = 6000}};
  return plan;
}

struct EraseCase {
  uint64_t size_class;
  uint32_t key;
  bool gives_the_block_up;
};

class SizeClassTreeErase : public ::testing::TestWithParam<EraseCase> {};

TEST_P(SizeClassTreeErase, GivesABlockUpOnlyWhenAllItsTreesAreEmptyAndItsKeyIsNotZero) {
  const auto& c = GetParam();
  AllocatorImage fixture(Quota::kChild4K, ThreeBlocks());
  auto* allocator = fixture.Open(true);
  const auto level1 = fixture.written.level1_entries;
  std::vector<BlockRange> released;
  // EraseKey hands the number of an emptied block to the caller through released.
  ASSERT_TRUE(SizeClassTree(allocator, c.size_class).EraseKey(c.key, released));
  EXPECT_FALSE(SizeClassTree(allocator, c.size_class).find(c.key, true).IsValid());

  const auto state = AllocatorChecker().Check(*allocator);
  EXPECT_TRUE(state.problems.empty());
  std::vector<CheckedEntry> entries;
  for (const auto& entry : level1)
    if (!c.gives_the_block_up || entry.key != c.key) entries.push_back({entry.key, entry.value});
  EXPECT_EQ(state.level1, entries);
  if (c.gives_the_block_up) {
    EXPECT_EQ(released, (std::vector<BlockRange>{{level1[1].value, 1}}));
  } else {
    EXPECT_TRUE(released.empty());
  }
  // A second erase finds nothing. For key 5000 its own block is gone by now, and the block keyed 0
  // covers that start.
  EXPECT_FALSE(SizeClassTree(allocator, c.size_class).EraseKey(c.key, released));
}

INSTANTIATE_TEST_SUITE_P(Cases, SizeClassTreeErase,
                         ::testing::Values(EraseCase{0, 5000, true},    // its last extent
                                           EraseCase{0, 100, false},    // the block of key 0 stays
                                           EraseCase{0, 6000, false}));  // class 1 is left

}  // namespace
}  // namespace orvel
