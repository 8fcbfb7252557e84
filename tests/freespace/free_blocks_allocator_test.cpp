/*
 * Checks that an allocator opened over a quota reads its header, hands out metadata cache blocks
 * and loads tree blocks, and which errors damaged blocks give. Every test but the last lays out
 * its allocator through AllocatorImage; those that damage a block do so before opening the
 * allocator, so that the load meets the changed bytes. The last test builds a volume of its own,
 * because it compares quotas of many sizes.
 */
#include "freespace/free_blocks_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "freespace_fixture.h"
#include "support/freespace_builder.h"

namespace orvel {
namespace {

using freespace_test::AllocatorImage;
using freespace_test::Quota;
using freespace_test::ThrownError;

// Two extents and a cache of a single block, so that one take empties the cache. The free blocks
// count is 8 + 3 + 1 = 12, since cached blocks count as free.
testimage::AllocatorPlan PlanWithCache() {
  testimage::AllocatorPlan plan;
  plan.extents = {{.start = 4096, .blocks = 8, .size_class = 1}, {.start = 4200, .blocks = 3, .size_class = 0}};
  plan.cache_first_block = 100;
  plan.cache_blocks_left = 1;
  return plan;
}

class AllocatorOfQuota : public ::testing::TestWithParam<Quota> {};

// The allocator block is area block 1 of the quota, loaded with the quota's block size.
TEST_P(AllocatorOfQuota, ReadsTheAllocatorBlockOfTheQuota) {
  AllocatorImage fixture(GetParam(), PlanWithCache());
  auto* allocator = fixture.Open(true);
  const auto& area = fixture.area_info();
  EXPECT_EQ(allocator->block()->BlockNumber(), area.DeviceBlock(1));
  EXPECT_EQ(allocator->block()->Log2Size(), area.log2_block_size);
  EXPECT_EQ(allocator->area(), fixture.quota);

  const auto& header = allocator->Header();
  EXPECT_EQ(header.free_blocks_count.get(), fixture.written.header.free_blocks);
  EXPECT_EQ(header.free_blocks_count.get(), 8u + 3u + 1u);
  EXPECT_EQ(header.initialised.get(), 1u);
  EXPECT_EQ(header.metadata_cache_first_block.get(), 100u);
  EXPECT_EQ(header.metadata_cache_blocks_left.get(), 1u);
  // Opening and reading the header must not mark the block for writing.
  EXPECT_FALSE(allocator->block()->IsDirty());
}

// Two allocators of one quota share its cached allocator block.
TEST_P(AllocatorOfQuota, TwoAllocatorsOfOneQuotaSeeEachOthersChanges) {
  AllocatorImage fixture(GetParam(), PlanWithCache());
  auto* first = fixture.Open(true);
  auto second = ValueOrThrow(fixture.quota->GetFreeBlocksAllocator());
  EXPECT_NE(second.get(), first);
  EXPECT_EQ(second->block(), first->block());

  // The take moves the cache start from 100 to 101, and drops the blocks left from 1 to 0 and the
  // free count from 12 to 11.
  EXPECT_EQ(first->TakeMetadataCacheBlock(), 100u);
  EXPECT_EQ(second->Header().metadata_cache_first_block.get(), 101u);
  EXPECT_EQ(second->Header().metadata_cache_blocks_left.get(), 0u);
  EXPECT_EQ(second->Header().free_blocks_count.get(), 8u + 3u);
  // 0 means that no block was left; the header must stay as the first take left it.
  EXPECT_EQ(second->TakeMetadataCacheBlock(), 0u);
  EXPECT_EQ(first->Header().metadata_cache_first_block.get(), 101u);
  EXPECT_EQ(first->Header().free_blocks_count.get(), 8u + 3u);
}

INSTANTIATE_TEST_SUITE_P(RootAnd4KAnd8KChildren, AllocatorOfQuota,
                         ::testing::Values(Quota::kRoot, Quota::kChild4K, Quota::kChild8K));

TEST(FreeBlocksAllocator, EmptyCacheGivesNoBlockAndWritesNothing) {
  AllocatorImage fixture(Quota::kChild4K, {});
  auto* allocator = fixture.Open();
  EXPECT_EQ(allocator->TakeMetadataCacheBlock(), 0u);
  EXPECT_FALSE(allocator->block()->IsDirty());
}

TEST(FreeBlocksAllocator, AllocatorBlockWithABadHashIsACorruptedAllocator) {
  AllocatorImage fixture(Quota::kChild8K, {});
  // The load fails on the hash, but the caller gets the allocator's own error, not the
  // kBlockBadHash that LoadMetadataBlock throws for a tree block.
  fixture.image.FlipStoredByte(fixture.written.allocator_block.device_block, 300);
  auto allocator = fixture.OpenAllocator();
  ASSERT_FALSE(allocator.has_value());
  EXPECT_EQ(allocator.error(), OrvelError::kFreeBlocksAllocatorCorrupted);
}

TEST(FreeBlocksAllocator, LoadMetadataBlockThrowsTheLoadsErrorAndSharesLiveBlocks) {
  AllocatorImage fixture(Quota::kChild4K, testimage::SpreadAllocatorPlan(1, 12, 4));
  ASSERT_GE(fixture.written.ftrees_blocks.size(), 2u);
  const auto& damaged = fixture.written.ftrees_blocks[1].block;
  fixture.image.FlipStoredByte(damaged.device_block, 2000);
  auto* allocator = fixture.Open();

  EXPECT_EQ(ThrownError([&] { allocator->LoadMetadataBlock(damaged.area_block, false); }), OrvelError::kBlockBadHash);
  // Holding this pointer keeps the block live, so the second load must return the same object
  // although it asks for a new block.
  auto live = allocator->LoadMetadataBlock(2, false);
  EXPECT_EQ(allocator->LoadMetadataBlock(2, true), live);
  // With true the stored bytes do not matter: the block that just failed its hash check now comes
  // back zeroed, without an error.
  auto fresh = allocator->LoadMetadataBlock(damaged.area_block, true);
  EXPECT_TRUE(std::all_of(fresh->Data().begin(), fresh->Data().end(), [](uint8_t b) { return b == 0; }));
}

// Areas of at least 4096 blocks refill their cache in chunks of 2 MiB, from 1 GiB on of 8 MiB.
TEST(FreeBlocksAllocator, MetadataCacheChunkFollowsTheAreaSize) {
  // The expected chunk is a log2 count of the area's own blocks: 2 MiB is 2^9 blocks of 4 KiB but
  // 2^8 of 8 KiB. The sizes sit on both sides of each limit, as 1 GiB is 2^18 blocks of 4 KiB or
  // 2^17 of 8 KiB.
  struct Case {
    uint32_t blocks;
    uint32_t log2_block_size;
    int log2_chunk;
  };
  const std::vector<Case> cases{{4095, 12, 0}, {4096, 12, 9},           {(1u << 18) - 2, 12, 9}, {1u << 18, 12, 11},
                                {4096, 13, 8}, {(1u << 17) - 2, 13, 8}, {1u << 17, 13, 10}};
  testimage::VolumePlan plan;
  plan.root_log2_block_size = 13;
  uint32_t next = 4096;  // in root blocks
  for (const Case& c : cases) {
    plan.quotas.push_back(testimage::QuotaPlan{.parent_area_block = next,
                                               .log2_block_size = c.log2_block_size,
                                               .blocks_count = c.blocks,
                                               .iv_part = 0x1000 + next});
    // Root blocks are 8 KiB, so a 4 KiB quota takes half its count, rounded up to keep the quotas
    // apart: 4095 blocks take 2048.
    next += c.log2_block_size == 13 ? c.blocks : (c.blocks + 1) / 2;
  }
  plan.device_blocks = next * 2;
  testimage::TempDir dir;
  auto image = testimage::BuildImage(plan, dir.path());
  // The plan lists only the children, so its quota i is number i + 1 in the image.
  for (std::size_t i = 0; i < cases.size(); ++i) testimage::WriteAllocator(image, image.quotas[i + 1], {});
  auto volume = ValueOrThrow(testimage::OpenVolume(image));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto quota =
        ValueOrThrow(volume->GetRootArea()->LoadChildQuota(plan.quotas[i].parent_area_block, cases[i].log2_block_size));
    auto allocator = ValueOrThrow(quota->GetFreeBlocksAllocator());
    EXPECT_EQ(allocator->GetMetadataCacheSizeLog2(), cases[i].log2_chunk)
        << cases[i].blocks << " blocks of 2^" << cases[i].log2_block_size;
  }
}

}  // namespace
}  // namespace orvel
