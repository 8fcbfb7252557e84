/*
 * Checks EPTree lookups, iterator steps and Init against allocator blocks prepared by the test
 * builder. Most tests plan an image, open its allocator and wrap the allocator's own block, the
 * root, in an EPTree, then compare what begin, end and find reach with the entries planned or
 * written. Changes to an image come before Open, so that the allocator reads the changed blocks.
 * The walk helpers flatten a tree into a vector, which lets a whole walk be compared at once. The
 * Init test needs no image and works on a block in memory.
 */
#include "freespace/eptree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "freespace/eptree_iterator.h"
#include "freespace_fixture.h"
#include "support/freespace_builder.h"

namespace orvel {
namespace {

using freespace_test::AllocatorImage;
using freespace_test::MakeSeparatorStale;
using freespace_test::Quota;
using freespace_test::StaleSeparatorPlan;

std::vector<RTreeEntry> EntriesForward(const EPTree& tree) {
  std::vector<RTreeEntry> entries;
  // The cap of 1000 ends the walk if a broken step never reaches the end; the test then fails on
  // the comparison instead of hanging.
  for (auto it = tree.begin(); it.HasEntry() && entries.size() < 1000; ++it) entries.push_back({it.key(), it.value()});
  return entries;
}

std::vector<RTreeEntry> EntriesBackward(const EPTree& tree) {
  std::vector<RTreeEntry> entries;
  auto it = tree.end();
  while (entries.size() < 1000) {
    // Stepping back from the first entry leaves the iterator there, still with an entry, so
    // HasEntry alone can't end the loop. IsFirst has to be read before the step: read after it,
    // the first entry would be dropped.
    const bool first = it.IsFirst();
    --it;
    if (first || !it.HasEntry()) break;
    entries.push_back({it.key(), it.value()});
  }
  return entries;
}

// Converts the builder's entries to the tree's own entry type, so that expected and walked vectors
// compare with ==.
std::vector<RTreeEntry> ToEntries(const std::vector<testimage::RTreeEntry>& entries) {
  std::vector<RTreeEntry> result;
  for (const auto& entry : entries) result.push_back({entry.key, entry.value});
  return result;
}

TEST(EPTree, FindInOneLevelTakesTheFloorOrTheExactKey) {
  testimage::AllocatorPlan plan;
  plan.ftrees_blocks = {{.key = 0, .area_block = 2}, {.key = 1000, .area_block = 7}};
  AllocatorImage fixture(Quota::kChild4K, plan);
  auto* allocator = fixture.Open();
  EPTree tree(allocator->block(), allocator);

  for (auto [key, exact, found] : {std::tuple{999u, false, 0u},
                                   {1000u, false, 1000u},
                                   {5000u, false, 1000u},
                                   {0u, false, 0u},
                                   {1000u, true, 1000u},
                                   {0u, true, 0u}}) {
    const auto it = tree.find(key, exact);
    ASSERT_TRUE(it.HasEntry()) << key;
    EXPECT_EQ(it.key(), found) << key;
    EXPECT_EQ(it.value(), found == 0 ? 2u : 7u) << key;
  }
  // An exact search doesn't fall back to the floor: 999 finds entry 0 above, but nothing here.
  EXPECT_FALSE(tree.find(999, true).HasEntry());
}

// Root {0 -> A}, {500 -> B}, and B's first key is 800 (its entry 500 went away): the floor
// search for 600 follows the root into B and stands on B's first entry.
TEST(EPTree, FindBelowTheFirstKeyOfTheBlockItReachesStandsOnThatBlocksFirstEntry) {
  AllocatorImage fixture(Quota::kChild4K, StaleSeparatorPlan());
  MakeSeparatorStale(fixture);
  auto* allocator = fixture.Open();
  EPTree tree(allocator->block(), allocator);

  const auto it = tree.find(600, false);
  ASSERT_TRUE(it.HasEntry());
  EXPECT_EQ(it.key(), 800u);
  EXPECT_EQ(it.value(), fixture.written.level1_entries[2].value);
  // The root level still stands on its separator 500, although the entry reached below it has key
  // 800.
  EXPECT_EQ(it.levels()[0].iterator.key(), 500u);
}

// The parameter is the number of levels the tree must have, counting the root.
class EPTreeLevels : public ::testing::TestWithParam<uint32_t> {};

// Steps cross level-1 blocks, and for three levels level-2 blocks too.
TEST_P(EPTreeLevels, WalksEveryLevelOneEntryInOrderBothWays) {
  AllocatorImage fixture(Quota::kChild8K, testimage::SpreadAllocatorPlan(GetParam(), 24, 2));
  auto* allocator = fixture.Open();
  EPTree tree(allocator->block(), allocator);
  const auto expected = ToEntries(fixture.written.level1_entries);
  ASSERT_GT(expected.size(), 8u);

  EXPECT_EQ(tree.begin().levels().size(), GetParam());
  EXPECT_EQ(EntriesForward(tree), expected);
  EXPECT_EQ(EntriesBackward(tree), std::vector<RTreeEntry>(expected.rbegin(), expected.rend()));

  // Past the last entry and back.
  auto it = tree.end();
  EXPECT_FALSE(it.HasEntry());
  // At the end only the lowest level stands past its entries; each level above stays on its last
  // one, which is what lets --it return to the last entry. With one level the loop has nothing to
  // check.
  for (std::size_t level = 0; level + 1 < it.levels().size(); ++level) {
    auto last = it.levels()[level].tree->end();
    --last;
    EXPECT_EQ(it.levels()[level].iterator, last) << level;
  }
  --it;
  EXPECT_EQ(it.key(), expected.back().key);
  ++it;
  EXPECT_FALSE(it.HasEntry());
  --it;
  EXPECT_EQ(it.value(), expected.back().value);

  // Before the first entry there is nothing: the first position stays.
  auto first = tree.begin();
  EXPECT_TRUE(first.IsFirst());
  --first;
  EXPECT_TRUE(first.IsFirst());
  EXPECT_EQ(first.key(), 0u);
  EXPECT_EQ(first.value(), expected.front().value);

  // Every entry is found by its key, and a key inside its range finds it too.
  for (const auto& entry : expected) {
    EXPECT_EQ(tree.find(entry.key, true).value(), entry.value) << entry.key;
    // Holds only while no two keys in the plan are adjacent, since key + 1 would otherwise be an
    // entry of its own.
    EXPECT_EQ(tree.find(entry.key + 1, false).value(), entry.value) << entry.key;
  }
}

INSTANTIATE_TEST_SUITE_P(OneToThree, EPTreeLevels, ::testing::Values(1u, 2u, 3u));

TEST(EPTree, EmptyRootGivesOneLevelWithoutLeaf) {
  AllocatorImage fixture(Quota::kChild4K, {});
  const auto& root = fixture.written.allocator_block;
  auto empty = testimage::EncodeAllocatorBlock(12, fixture.written.header, 1, {});
  testimage::RewriteTreeBlock(fixture.image, root, empty.bytes);
  auto* allocator = fixture.Open();
  EPTree tree(allocator->block(), allocator);
  // Both kinds of search and both ends must give an iterator without an entry, not an error or an
  // empty list of levels.
  for (const auto& it : {tree.begin(), tree.end(), tree.find(0, false), tree.find(0, true)}) {
    EXPECT_EQ(it.levels().size(), 1u);
    EXPECT_FALSE(it.levels()[0].iterator.HasLeaf());
    EXPECT_FALSE(it.HasEntry());
  }
}

TEST(EPTree, InitMakesAnEmptyOneLevelRootAndKeepsTheAllocatorHeader) {
  // The header fields are nonzero, so an Init that cleared them would show in the byte comparison
  // at the end.
  const testimage::AllocatorHeader header{
      .free_blocks = 77, .initialised = 1, .cache_first_block = 100, .cache_blocks_left = 7};
  const auto encoded = testimage::EncodeAllocatorBlock(12, header, 2, {{0, 9}, {500, 10}});
  auto root = freespace_test::MemoryTreeBlock(encoded.bytes);
  EPTree(root, nullptr).Init(1);

  // A second EPTree over the same block shows that Init's result is in the block itself; the two
  // old entries must be gone from it.
  EPTree tree(root, nullptr);
  EXPECT_FALSE(tree.begin().HasEntry());
  EXPECT_EQ(RTree(root).Level(), 1);
  EXPECT_EQ(RTree(root).OwnBlockNumber(), 1u);
  EXPECT_TRUE(std::equal(encoded.bytes.begin(), encoded.bytes.begin() + 40, root->Data().begin()));
}

}  // namespace
}  // namespace orvel
