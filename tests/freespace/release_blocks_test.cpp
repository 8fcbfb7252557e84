// Freeing block ranges into the size-class trees and taking free ranges out of them.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "freespace/free_blocks_allocator.h"
#include "freespace/free_extents_iterator.h"
#include "freespace_fixture.h"
#include "support/freespace_builder.h"
#include "tree_checker.h"

namespace orvel {
namespace {

using freespace_test::AllocatorChecker;
using freespace_test::AllocatorImage;
using freespace_test::Quota;
using testimage::Extent;

constexpr uint32_t kQuotaBlocks = 1u << 16;

std::vector<FreeExtent> Extents(FreeBlocksAllocator* allocator) {
  const auto state = AllocatorChecker().Check(*allocator);
  for (const auto& problem : state.problems) ADD_FAILURE() << problem;
  std::vector<FreeExtent> walked;
  for (auto it = FreeExtentsIterator::Begin(allocator); it.IsOnExtent() && walked.size() < 1000; ++it)
    walked.push_back(*it);
  EXPECT_EQ(walked, state.extents);
  return state.extents;
}

testimage::AllocatorPlan WithCache(std::vector<Extent> extents) {
  testimage::AllocatorPlan plan;
  plan.extents = std::move(extents);
  plan.cache_first_block = 100;
  plan.cache_blocks_left = 4;
  return plan;
}

// A refused change leaves the allocator block and every tree block as they were.
void ExpectRefusedAndUnchanged(FreeBlocksAllocator* allocator, const std::function<bool()>& change) {
  AllocatorChecker checker;
  checker.Check(*allocator);
  std::vector<uint8_t> before;
  checker.Snapshot(*allocator, before);
  EXPECT_FALSE(change());
  std::vector<uint8_t> after;
  checker.Snapshot(*allocator, after);
  EXPECT_TRUE(after == before);
}

struct RefusalCase {
  const char* name;
  BlockRange range;
};

class ReleaseRefused : public ::testing::TestWithParam<RefusalCase> {};

// Free extents [5000, 5004) and [5008, 5016), the cache [100, 104).
TEST_P(ReleaseRefused, ChangesNothing) {
  AllocatorImage fixture(Quota::kChild4K, WithCache({{.start = 5000, .blocks = 4, .size_class = 0},
                                                     {.start = 5008, .blocks = 8, .size_class = 1}}));
  auto* allocator = fixture.Open(true);
  ExpectRefusedAndUnchanged(allocator, [&] { return allocator->ReleaseBlocks(GetParam().range); });
  EXPECT_FALSE(allocator->block()->IsDirty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseRefused,
    ::testing::Values(RefusalCase{"NoBlocks", {6000, 0}}, RefusalCase{"AreaHeader", {0, 1}},
                      RefusalCase{"FirstFTreesBlock", {2, 3}}, RefusalCase{"PastTheArea", {kQuotaBlocks - 2, 3}},
                      RefusalCase{"WrapsPastTheLastBlockNumber", {0xFFFFFFF0u, 0x20}},
                      RefusalCase{"IntoTheCache", {96, 5}}, RefusalCase{"OnTheLastBlockOfAnExtent", {5003, 2}},
                      RefusalCase{"EndingOnTheFirstBlockOfAnExtent", {4998, 3}},
                      RefusalCase{"FromBelowTheLowestExtentIntoIt", {4000, 1001}},
                      RefusalCase{"OverAWholeExtent", {5004, 20}}),
    [](const auto& param) { return std::string(param.param.name); });

struct ReleaseCase {
  const char* name;
  std::vector<Extent> before;
  BlockRange range;
  std::vector<FreeExtent> after;
};

class Release : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(Release, CutsTheRangeIntoAlignedExtentsAndMergesWithinTheClassLimits) {
  const auto& c = GetParam();
  AllocatorImage fixture(Quota::kChild4K, WithCache(c.before));
  auto* allocator = fixture.Open(true);
  const uint32_t free_blocks = allocator->Header().free_blocks_count.get();
  ASSERT_TRUE(allocator->ReleaseBlocks(c.range));
  EXPECT_EQ(Extents(allocator), c.after);
  EXPECT_EQ(allocator->Header().free_blocks_count.get(), free_blocks + c.range.count);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Release,
    ::testing::Values(
        ReleaseCase{"OneUnitOfClass1", {}, {8, 8}, {{8, 8, 1}}},
        ReleaseCase{"HeadAndTailGoAClassDown", {}, {5, 16}, {{5, 3, 0}, {8, 8, 1}, {16, 5, 0}}},
        ReleaseCase{"JoinsTheExtentBefore", {{.start = 8, .blocks = 8, .size_class = 1}}, {16, 8}, {{8, 16, 1}}},
        ReleaseCase{"NoJoinAcrossTheLimitWhenTheSumReachesIt",
                    {{.start = 8, .blocks = 56, .size_class = 1}},
                    {64, 8},
                    {{8, 56, 1}, {64, 8, 1}}},
        ReleaseCase{"ReachingTheLimitMovesUpAClass", {{.start = 8, .blocks = 5, .size_class = 0}}, {13, 3}, {{8, 8, 1}}},
        ReleaseCase{"JoinsBothNeighboursAndMovesUp",
                    {{.start = 1097, .blocks = 2, .size_class = 0}, {.start = 1101, .blocks = 4, .size_class = 0}},
                    {1099, 2},
                    {{1097, 7, 0}, {1104, 1, 0}}},
        ReleaseCase{"SingleBlock", {}, {4000, 1}, {{4000, 1, 0}}},
        ReleaseCase{"LongRun", {}, {1000, 40000}, {{1000, 24, 1}, {1024, 15360, 3}, {16384, 16384, 4},
                                                      {32768, 8192, 3}, {40960, 40, 1}}}),
    [](const auto& param) { return std::string(param.param.name); });

// The largest class holds at most 16 units, and a long run of it is cut at the multiples of
// 2^26 blocks.
TEST(ReleaseBlocks, LargestClassIsCutAtMultiplesOf2To26) {
  constexpr uint32_t kUnit = 1u << 22;
  constexpr uint32_t kLimit = 1u << 26;
  // The root quota holds 2.5 times the plan's size: past 2^27 + 2^23 blocks.
  AllocatorImage fixture(Quota::kRoot, {}, 57042536);
  auto* allocator = fixture.Open(true);
  ASSERT_TRUE(allocator->ReleaseBlocks({kLimit + kUnit, kLimit + kUnit}));
  EXPECT_EQ(Extents(allocator), (std::vector<FreeExtent>{{kLimit + kUnit, kLimit - kUnit, 6}, {2 * kLimit, 2 * kUnit, 6}}));
  // Joining the extent after it makes 16 units; the run before that one joins nothing, as
  // the sum would reach 2^26 across a multiple of it.
  ASSERT_TRUE(allocator->ReleaseBlocks({kLimit, kUnit}));
  ASSERT_TRUE(allocator->ReleaseBlocks({kLimit - kUnit, kUnit}));
  EXPECT_EQ(Extents(allocator), (std::vector<FreeExtent>{{kLimit - kUnit, kUnit, 6},
                                                          {kLimit, kLimit, 6},
                                                          {2 * kLimit, 2 * kUnit, 6}}));
}

// FTrees blocks keyed 0 and 5000 under a two-level EPTree, block B of 5000 holding [5000, 5002):
// freeing [4995, 5000) joins it, which empties B. B and its level-1 block go back to the free
// space, and the EPTree, left with {0 -> 2}, folds back into the root, giving up its other
// level-1 block too.
TEST(ReleaseBlocks, JoinThatEmptiesAnFTreesBlockGivesItAndTheEPTreeBlocksBack) {
  testimage::AllocatorPlan plan = WithCache({{.start = 5000, .blocks = 2, .size_class = 0}});
  plan.ftrees_blocks = {{.key = 0}, {.key = 5000}};
  plan.eptree_depth = 2;
  plan.level1_entries_per_block = 1;
  AllocatorImage fixture(Quota::kChild4K, plan);
  auto* allocator = fixture.Open(true);
  const uint32_t free_blocks = allocator->Header().free_blocks_count.get();
  ASSERT_TRUE(allocator->ReleaseBlocks({4995, 5}));

  std::vector<FreeExtent> expected{{4995, 7, 0}};
  std::vector<uint32_t> given_back{fixture.written.ftrees_blocks[1].block.area_block};
  for (const auto& block : fixture.written.eptree_blocks) given_back.push_back(block.area_block);
  for (uint32_t block : given_back) expected.push_back({block, 1, 0});
  std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  auto extents = Extents(allocator);
  // Given-back blocks that touch each other join; compare block by block.
  std::vector<uint32_t> free_blocks_found;
  for (const auto& extent : extents)
    for (uint32_t b = extent.start; b < extent.end(); ++b) free_blocks_found.push_back(b);
  std::vector<uint32_t> free_blocks_expected;
  for (const auto& extent : expected)
    for (uint32_t b = extent.start; b < extent.end(); ++b) free_blocks_expected.push_back(b);
  EXPECT_EQ(free_blocks_found, free_blocks_expected);
  EXPECT_EQ(RTree(allocator->block()).Level(), 1);
  EXPECT_EQ(allocator->Header().free_blocks_count.get(), free_blocks + 5 + 3);
}

// [6999, 7009) puts one class-1 unit at 7000 into the block keyed 7000, which has room, and then
// block 6999 into block 2, which has no free node and no cache block to divide into: the first
// piece must not stay.
TEST(ReleaseBlocks, ReleaseThatFailsHalfWayLeavesEveryBlockAsItWas) {
  testimage::AllocatorPlan plan;
  for (uint32_t i = 0; i < 721; ++i) plan.extents.push_back({.start = 4000 + 2 * i, .blocks = 1, .size_class = 0});
  plan.ftree_shape = {.leaf_fill = 7, .inner_fill = 6};
  plan.ftrees_blocks = {{.key = 0}, {.key = 7000}};
  AllocatorImage fixture(Quota::kChild4K, plan);
  auto* allocator = fixture.Open(true);
  ExpectRefusedAndUnchanged(allocator, [&] { return allocator->ReleaseBlocks({6999, 10}); });
  // The part that fits alone goes in.
  EXPECT_TRUE(allocator->ReleaseBlocks({7000, 8}));
  EXPECT_EQ(Extents(allocator).back(), (FreeExtent{7000, 8, 1}));
}

TEST(RemoveFreeRange, RangeOverTwoTouchingExtentsIsCutFromBoth) {
  AllocatorImage fixture(Quota::kChild4K, WithCache({{.start = 5001, .blocks = 7, .size_class = 0},
                                                     {.start = 5008, .blocks = 8, .size_class = 1}}));
  auto* allocator = fixture.Open(true);
  const uint32_t free_blocks = allocator->Header().free_blocks_count.get();
  ASSERT_TRUE(allocator->RemoveFreeRange({5005, 7}, 0));
  EXPECT_EQ(Extents(allocator), (std::vector<FreeExtent>{{5001, 4, 0}, {5012, 4, 0}}));
  EXPECT_EQ(allocator->Header().free_blocks_count.get(), free_blocks - 7);
}

TEST(RemoveFreeRange, MiddleOfAnExtentLeavesItsHeadAndTail) {
  AllocatorImage fixture(Quota::kChild4K, WithCache({{.start = 1024, .blocks = 1024, .size_class = 3}}));
  auto* allocator = fixture.Open(true);
  const uint32_t free_blocks = allocator->Header().free_blocks_count.get();
  ASSERT_TRUE(allocator->RemoveFreeRange({1100, 10}, 3));
  EXPECT_EQ(Extents(allocator), (std::vector<FreeExtent>{{1024, 64, 2}, {1088, 8, 1}, {1096, 4, 0},
                                                          {1110, 2, 0}, {1112, 40, 1}, {1152, 896, 2}}));
  EXPECT_EQ(allocator->Header().free_blocks_count.get(), free_blocks - 10);
}

class RemoveRefused : public ::testing::TestWithParam<RefusalCase> {};

// A failed removal is no allocation: nothing of the range is taken.
TEST_P(RemoveRefused, ChangesNothing) {
  AllocatorImage fixture(Quota::kChild4K, WithCache({{.start = 5001, .blocks = 7, .size_class = 0},
                                                     {.start = 5008, .blocks = 8, .size_class = 1}}));
  auto* allocator = fixture.Open(true);
  ExpectRefusedAndUnchanged(allocator, [&] { return allocator->RemoveFreeRange(GetParam().range, 0); });
}

INSTANTIATE_TEST_SUITE_P(Cases, RemoveRefused,
                         ::testing::Values(RefusalCase{"RunsPastTheFreeSpace", {5010, 10}},
                                           RefusalCase{"StartsBeforeIt", {5000, 3}},
                                           RefusalCase{"TheCache", {100, 1}},
                                           RefusalCase{"WrapsPastTheLastBlockNumber", {0xFFFFFFFFu, 2}}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace orvel
