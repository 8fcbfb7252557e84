#include "freespace/free_extents_iterator.h"

#include <gtest/gtest.h>

#include <optional>
#include <tuple>
#include <vector>

#include "freespace_fixture.h"
#include "support/freespace_builder.h"

namespace orvel {
namespace {

using freespace_test::AllocatorImage;
using freespace_test::MakeSeparatorStale;
using freespace_test::Quota;
using freespace_test::StaleSeparatorPlan;
using freespace_test::ThrownError;
using freespace_test::ToFreeExtents;
using freespace_test::WalkBackward;
using freespace_test::WalkForward;
using testimage::Extent;

std::vector<FreeExtent> Reversed(std::vector<FreeExtent> extents) {
  std::reverse(extents.begin(), extents.end());
  return extents;
}

class FreeExtentsWalk : public ::testing::TestWithParam<std::tuple<Quota, uint32_t>> {};

// Every extent in block order, across FTrees blocks and across the blocks of every EPTree level.
TEST_P(FreeExtentsWalk, VisitsEveryExtentInBlockOrderBothWays) {
  const auto [quota, depth] = GetParam();
  AllocatorImage fixture(quota, testimage::SpreadAllocatorPlan(depth, 24, 4));
  auto* allocator = fixture.Open();
  const auto expected = ToFreeExtents(fixture.written.extents);
  ASSERT_GT(fixture.written.ftrees_blocks.size(), 4u);

  EXPECT_EQ(WalkForward(allocator), expected);
  EXPECT_EQ(WalkBackward(allocator), Reversed(expected));

  // Positions reached forward and backward are one and the same.
  const auto end = FreeExtentsIterator::End(allocator);
  auto forward = FreeExtentsIterator::Begin(allocator);
  std::vector<FreeExtentsIterator> positions;
  for (; forward != end; ++forward) positions.push_back(forward);
  auto backward = end;
  for (std::size_t i = positions.size(); i-- > 0;) {
    --backward;
    EXPECT_EQ(backward, positions[i]) << i;
  }
  // Past the last extent is the end; stepping back from the first extent stays there.
  auto last = positions.back();
  EXPECT_EQ(++last, end);
  EXPECT_FALSE(last.IsOnExtent());
  --backward;
  EXPECT_EQ(backward, positions.front());
  EXPECT_EQ(*backward, expected.front());
}

INSTANTIATE_TEST_SUITE_P(QuotasAndEPTreeLevels, FreeExtentsWalk,
                         ::testing::Combine(::testing::Values(Quota::kRoot, Quota::kChild4K, Quota::kChild8K),
                                            ::testing::Values(1u, 2u, 3u)));

class FreeExtentsSizeClasses : public ::testing::TestWithParam<Quota> {};

TEST_P(FreeExtentsSizeClasses, WalksExtentsOfAllSevenClasses) {
  testimage::AllocatorPlan plan;
  plan.free_ranges = testimage::AllSizeClassesRanges();
  AllocatorImage fixture(GetParam(), plan, 1u << 23);
  auto* allocator = fixture.Open();
  const auto expected = ToFreeExtents(fixture.written.extents);
  ASSERT_EQ(expected.size(), 7u);
  for (uint16_t c = 0; c < 7; ++c) EXPECT_EQ(expected[c].size_class, c);
  EXPECT_EQ(WalkForward(allocator), expected);
  EXPECT_EQ(WalkBackward(allocator), Reversed(expected));
  EXPECT_EQ(*FreeExtentsIterator::Find(allocator, 4194304 + 4194303, false), expected[6]);
}

INSTANTIATE_TEST_SUITE_P(Children4KAnd8K, FreeExtentsSizeClasses, ::testing::Values(Quota::kChild4K, Quota::kChild8K));

TEST(FreeExtentsIterator, AllocatorWithoutFreeExtentsIsAtItsEnd) {
  AllocatorImage fixture(Quota::kChild4K, {});
  auto* allocator = fixture.Open();
  const auto end = FreeExtentsIterator::End(allocator);
  EXPECT_EQ(FreeExtentsIterator::Begin(allocator), end);
  EXPECT_FALSE(end.IsOnExtent());
  for (uint32_t block : {0u, 2u, 5000u, UINT32_MAX}) {
    EXPECT_EQ(FreeExtentsIterator::Find(allocator, block, false), end) << block;
    EXPECT_EQ(FreeExtentsIterator::Find(allocator, block, true), end) << block;
  }
  auto it = end;
  EXPECT_EQ(--it, end);
}

// FTrees blocks keyed 0, 5000, 6000, 6500, 7000 and 9000 under two EPTree levels: the first,
// two in the middle and the last hold no extent.
class FreeExtentsWithEmptyBlocks : public ::testing::Test {
 protected:
  static testimage::AllocatorPlan Plan() {
    testimage::AllocatorPlan plan;
    plan.extents = {{.start = 5000, .blocks = 1, .size_class = 0},
                    {.start = 5010, .blocks = 2, .size_class = 0},
                    {.start = 7040, .blocks = 64, .size_class = 2},
                    {.start = 7200, .blocks = 8, .size_class = 1}};
    plan.ftrees_blocks = {{.key = 0}, {.key = 5000}, {.key = 6000}, {.key = 6500}, {.key = 7000}, {.key = 9000}};
    plan.eptree_depth = 2;
    plan.level1_entries_per_block = 2;
    return plan;
  }
  AllocatorImage fixture{Quota::kChild8K, Plan()};
};

TEST_F(FreeExtentsWithEmptyBlocks, SkipsBlocksWithoutExtentsEitherWay) {
  auto* allocator = fixture.Open();
  const auto expected = ToFreeExtents(fixture.written.extents);
  EXPECT_EQ(WalkForward(allocator), expected);
  EXPECT_EQ(WalkBackward(allocator), Reversed(expected));
  EXPECT_EQ((*FreeExtentsIterator::Find(allocator, 6700, false)).start, 5010u);
  EXPECT_EQ((*FreeExtentsIterator::Find(allocator, 100, false)).start, 5000u);
  EXPECT_EQ((*FreeExtentsIterator::Find(allocator, 9999, false)).start, 7200u);
  // The first block is empty: stepping back from the lowest extent changes nothing.
  auto first = FreeExtentsIterator::Begin(allocator);
  EXPECT_EQ(--first, FreeExtentsIterator::Begin(allocator));
  EXPECT_EQ((*first).start, 5000u);
  auto it = FreeExtentsIterator::Find(allocator, 7000, false);
  EXPECT_EQ((*it).start, 5010u);
  EXPECT_EQ((*++it).start, 7040u);
  EXPECT_EQ((*--it).start, 5010u);
}

struct FindCase {
  uint32_t block;
  bool exact;
  std::optional<uint32_t> start;  // empty: the end
};

class FreeExtentsFind : public ::testing::TestWithParam<FindCase> {};

// Extents 4096+8 and 4200+3 in the block keyed 0, 5000+1 and 5056+64 in the block keyed 5000,
// none in the block keyed 6000, 7000+2 in the block keyed 7000.
TEST_P(FreeExtentsFind, LandsOnTheGreatestStartNotAboveTheBlock) {
  const FindCase& c = GetParam();
  testimage::AllocatorPlan plan;
  plan.extents = {{.start = 4096, .blocks = 8, .size_class = 1},
                  {.start = 4200, .blocks = 3, .size_class = 0},
                  {.start = 5000, .blocks = 1, .size_class = 0},
                  {.start = 5056, .blocks = 64, .size_class = 2},
                  {.start = 7000, .blocks = 2, .size_class = 0}};
  plan.ftrees_blocks = {{.key = 0}, {.key = 5000}, {.key = 6000}, {.key = 7000}};
  plan.eptree_depth = 2;
  plan.level1_entries_per_block = 2;
  AllocatorImage fixture(Quota::kChild4K, plan);
  auto* allocator = fixture.Open();

  const auto found = FreeExtentsIterator::Find(allocator, c.block, c.exact);
  if (!c.start) {
    EXPECT_EQ(found, FreeExtentsIterator::End(allocator));
    return;
  }
  ASSERT_TRUE(found.IsOnExtent());
  EXPECT_EQ((*found).start, *c.start);
  // The same position as the walk from the beginning reaches.
  auto walked = FreeExtentsIterator::Begin(allocator);
  while ((*walked).start != *c.start) ++walked;
  EXPECT_EQ(found, walked);
}

INSTANTIATE_TEST_SUITE_P(Blocks, FreeExtentsFind,
                         ::testing::Values(FindCase{4096, true, 4096}, FindCase{4096, false, 4096},
                                           FindCase{4100, false, 4096}, FindCase{4150, false, 4096},
                                           FindCase{4999, false, 4200}, FindCase{5001, false, 5000},
                                           FindCase{5100, false, 5056}, FindCase{6500, false, 5056},
                                           FindCase{6999, false, 5056}, FindCase{7001, false, 7000},
                                           FindCase{UINT32_MAX, false, 7000}, FindCase{3, false, 4096},
                                           FindCase{7000, true, 7000}, FindCase{4100, true, std::nullopt},
                                           FindCase{6000, true, std::nullopt}, FindCase{3, true, std::nullopt}));

// A tree leaf that lost its first entry keeps the separator above it. A search between the
// separator and the leaf's new first start must land on the true predecessor in the leaf before,
// not on that first start and not on a lower start of another size class.
TEST(FreeExtentsIterator, FindStepsBackOverAStaleSeparatorToTheTruePredecessor) {
  testimage::AllocatorPlan plan;
  plan.extents = {{.start = 4088, .blocks = 8, .size_class = 1}};
  for (uint32_t start : {4096, 4098, 4100, 4102, 4104})
    plan.extents.push_back({.start = start, .blocks = 1, .size_class = 0});
  plan.ftree_shape = {.leaf_fill = 2, .inner_fill = 3};
  AllocatorImage fixture(Quota::kChild4K, plan);
  const auto& block = fixture.written.ftrees_blocks[0].block;
  const testimage::TreeNodes& tree0 = block.encoded.trees[0];
  ASSERT_EQ(tree0.levels[0].size(), 3u);  // 4096 4098 | 4100 4102 | 4104
  fixture.Rewrite(block, [&](std::vector<uint8_t>& bytes) {
    // 4100 goes as an erase takes it: the leaf shifts, the separator 4100 stays.
    testimage::PutFTreeLeaf(bytes, tree0.levels[0][1], std::vector<uint32_t>{4102}, std::vector<uint8_t>{0});
    testimage::PutTreeHeader(bytes, testimage::FTreeHeaderOffset(block.log2_size, 0),
                             {.height = tree0.height, .root_offset = tree0.root_offset, .item_count = 4});
  });
  auto* allocator = fixture.Open();

  for (uint32_t block_number : {4100u, 4101u}) {
    auto it = FreeExtentsIterator::Find(allocator, block_number, false);
    ASSERT_TRUE(it.IsOnExtent());
    EXPECT_EQ(*it, (FreeExtent{4098, 1, 0})) << block_number;
    EXPECT_EQ((*++it).start, 4102u);
  }
  EXPECT_EQ(FreeExtentsIterator::Find(allocator, 4100, true), FreeExtentsIterator::End(allocator));
  std::vector<uint32_t> starts;
  for (const auto& extent : WalkForward(allocator)) starts.push_back(extent.start);
  EXPECT_EQ(starts, (std::vector<uint32_t>{4088, 4096, 4098, 4102, 4104}));
}

// Root {0 -> A}, {500 -> B}, where B begins with key 800: the EPTree search for 600 stands in
// B, whose extents all lie above 600; the predecessor is the last extent of A's last block.
TEST(FreeExtentsIterator, FindBelowTheBlockTheEPTreeSearchReachesStepsBackToThePredecessor) {
  AllocatorImage fixture(Quota::kChild4K, StaleSeparatorPlan({{.start = 100, .blocks = 1, .size_class = 0},
                                                              {.start = 310, .blocks = 2, .size_class = 0},
                                                              {.start = 850, .blocks = 1, .size_class = 0},
                                                              {.start = 950, .blocks = 1, .size_class = 0}}));
  MakeSeparatorStale(fixture);
  auto* allocator = fixture.Open();

  for (auto [block, start] : {std::pair{600u, 310u}, {799u, 310u}, {500u, 310u}, {870u, 850u}, {320u, 310u}}) {
    const auto it = FreeExtentsIterator::Find(allocator, block, false);
    ASSERT_TRUE(it.IsOnExtent()) << block;
    EXPECT_EQ((*it).start, start) << block;
  }
  EXPECT_EQ(WalkForward(allocator), ToFreeExtents(fixture.written.extents));
}

// The same stale root with an extent at 650, which lies in the block keyed 300 (its range runs
// to 800): every search for it, exact or not, and the overlap test of a free, find it there.
TEST(FreeExtentsIterator, FindReachesAnExtentBetweenAStaleSeparatorAndTheNextBlock) {
  AllocatorImage fixture(Quota::kChild4K, StaleSeparatorPlan({{.start = 100, .blocks = 1, .size_class = 0},
                                                              {.start = 310, .blocks = 2, .size_class = 0},
                                                              {.start = 650, .blocks = 1, .size_class = 0},
                                                              {.start = 850, .blocks = 1, .size_class = 0}}));
  MakeSeparatorStale(fixture);
  auto* allocator = fixture.Open(true);

  for (auto [block, exact] : {std::pair{650u, true}, {650u, false}, {700u, false}, {799u, false}}) {
    const auto it = FreeExtentsIterator::Find(allocator, block, exact);
    ASSERT_TRUE(it.IsOnExtent()) << block;
    EXPECT_EQ((*it).start, 650u) << block;
  }
  EXPECT_TRUE(allocator->IsRangeFree({650, 1}));
  EXPECT_FALSE(allocator->ReleaseBlocks({650, 1}));
}

TEST(FreeExtentsIterator, BlockWithABadHashThrowsOutOfTheStep) {
  AllocatorImage fixture(Quota::kChild8K, testimage::SpreadAllocatorPlan(2, 12, 4));
  ASSERT_GE(fixture.written.ftrees_blocks.size(), 3u);
  fixture.image.FlipStoredByte(fixture.written.ftrees_blocks[2].block.device_block, 1000);
  auto* allocator = fixture.Open();
  EXPECT_EQ(ThrownError([&] { WalkForward(allocator); }), OrvelError::kBlockBadHash);
  EXPECT_EQ(ThrownError([&] { WalkBackward(allocator); }), OrvelError::kBlockBadHash);
}

}  // namespace
}  // namespace orvel
