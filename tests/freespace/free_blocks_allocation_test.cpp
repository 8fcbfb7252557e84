// Taking blocks out of a quota's free space: single blocks and units, the metadata-block
// cache and its refill, clusters of data blocks, and what a request that fails leaves behind.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "freespace/free_blocks_allocator.h"
#include "freespace_fixture.h"
#include "support/big_endian_bytes.h"
#include "support/freespace_builder.h"
#include "support/memory_device.h"

namespace orvel {
namespace {

using freespace_test::AllocatorImage;
using freespace_test::FreeRanges;
using freespace_test::Quota;
using freespace_test::Ranges;
using freespace_test::Snapshot;
using freespace_test::TakeSnapshot;
using freespace_test::ThrownError;
using freespace_test::WalkForward;
using testimage::Extent;

uint32_t SumOf(const std::vector<Extent>& extents) {
  uint32_t sum = 0;
  for (const auto& extent : extents) sum += extent.blocks;
  return sum;
}

testimage::AllocatorPlan Plan(std::vector<Extent> extents, uint32_t cache_first = 0, uint32_t cache_left = 0) {
  testimage::AllocatorPlan plan;
  plan.extents = std::move(extents);
  plan.cache_first_block = cache_first;
  plan.cache_blocks_left = cache_left;
  return plan;
}

// The 4 KiB quota of the fixture: 65536 blocks, a cache chunk of 512 blocks, its first device
// block a multiple of 512.
constexpr uint32_t kChunk = 512;

TEST(AllocBlocks, TakesSingleBlocksFromTheCacheAndRefillsIt) {
  AllocatorImage fixture(Quota::kChild4K, Plan({{8192, 2048, 3}}, 100, 3));
  auto* allocator = fixture.Open(true);
  ASSERT_EQ(fixture.area_info().first_block % kChunk, 0u);

  EXPECT_EQ(allocator->AllocBlocks(1, 0, true), (std::vector<uint32_t>{100}));
  EXPECT_EQ(TakeSnapshot(allocator), (Snapshot{2 + 2048, 101, 2, {{8192, 2048, 3}}}));

  // The two cache blocks, then a new chunk at the front of the extent, aligned on the device.
  EXPECT_EQ(allocator->AllocBlocks(4, 0, true), (std::vector<uint32_t>{101, 102, 8192, 8193}));
  const Snapshot after = TakeSnapshot(allocator);
  EXPECT_EQ(after.free_blocks, 2048u - 2);
  EXPECT_EQ(after.cache_first, 8194u);
  EXPECT_EQ(after.cache_left, kChunk - 2);
  EXPECT_EQ(FreeRanges(allocator), (Ranges{{8192 + kChunk, 2048 - kChunk}}));

  // Nothing wanted, nothing changed.
  EXPECT_EQ(allocator->AllocBlocks(0, 0, true), std::vector<uint32_t>{});
  EXPECT_EQ(allocator->AllocBlocks(0, 6, false), std::vector<uint32_t>{});
  EXPECT_EQ(TakeSnapshot(allocator), after);
}

TEST(AllocBlocks, TakesFirstFitFromTheSizeClassesOfTheUnit) {
  struct Case {
    const char* what;
    std::vector<Extent> extents;
    uint32_t count;
    int log2_unit;
    std::vector<uint32_t> blocks;
    Ranges left;
  } cases[] = {
      {"blocks from the front of an extent", {{10, 6, 0}, {64, 64, 2}}, 4, 0, {10, 11, 12, 13}, {{14, 2}, {64, 64}}},
      {"class 0 first, then higher classes", {{10, 2, 0}, {64, 64, 2}}, 4, 0, {10, 11, 64, 65}, {{66, 62}}},
      {"8-block units: class 1 alone is too small, then classes 1 to 6",
       {{104, 8, 1}, {192, 64, 2}},
       2,
       3,
       {104, 192},
       {{200, 56}}},
      {"64-block units skip the lower classes", {{8, 8, 1}, {128, 128, 2}}, 1, 6, {128}, {{8, 8}, {192, 64}}},
  };
  for (const auto& c : cases) {
    AllocatorImage fixture(Quota::kChild4K, Plan(c.extents));
    auto* allocator = fixture.Open(true);
    EXPECT_EQ(allocator->AllocBlocks(c.count, c.log2_unit, false), c.blocks) << c.what;
    EXPECT_EQ(FreeRanges(allocator), c.left) << c.what;
    EXPECT_EQ(allocator->Header().free_blocks_count.get(), SumOf(c.extents) - (c.count << c.log2_unit)) << c.what;
  }
}

// A request that cannot be met leaves the counters, the cache and the extents as they were,
// the blocks it took from the cache on the way included. The free blocks count is above what
// the trees hold, as an image may carry it, so that every request gets past the count.
TEST(AllocBlocks, ARequestThatCannotBeMetChangesNothing) {
  struct Case {
    const char* what;
    uint32_t count;
    int log2_unit;
    bool use_cache;
  } cases[] = {
      {"the cache, then too few blocks in the extents", 20, 0, true},
      {"too many 8-block units", 3, 3, false},
      {"a class above the largest", 1, 21, false},
      {"count << unit wraps to 0", 0x80000000u, 1, false},
      {"count << unit wraps to a count that would fit", 0x80000002u, 1, false},
      {"unit log2 of 32", 1, 32, false},
      {"negative unit log2", 1, -1, false},
  };
  for (const auto& c : cases) {
    auto plan = Plan({{4096, 8, 1}, {4104, 4, 0}}, 100, 3);
    plan.free_blocks_count = 1u << 22;
    AllocatorImage fixture(Quota::kChild4K, plan);
    auto* allocator = fixture.Open(true);
    const Snapshot before = TakeSnapshot(allocator);
    EXPECT_EQ(allocator->AllocBlocks(c.count, c.log2_unit, c.use_cache), std::nullopt) << c.what;
    EXPECT_EQ(TakeSnapshot(allocator), before) << c.what;
  }
}

// Damaged free space outside the area's free blocks is never handed out: an extent past the
// area's end fails the request unchanged, a cache over the fixed blocks or past the end is a
// corrupted allocator.
TEST(AllocBlocks, FreeSpaceOutsideTheAreasFreeBlocksIsNotHandedOut) {
  {
    AllocatorImage fixture(Quota::kChild4K, Plan({{4096, 64, 2}}));
    // The area ends inside the extent.
    auto header = fixture.image.ReadHeaderBlock(fixture.area_info());
    testimage::PutBe32(header, testimage::layout::area_header::kChildOffset + testimage::layout::area_header::kBlocksCount,
                       4100);
    fixture.image.RewriteHeaderBlock(fixture.area_info(), header);
    auto* allocator = fixture.Open(true);
    const Snapshot before = TakeSnapshot(allocator);
    EXPECT_EQ(allocator->AllocAreaBlocks(1, 6), std::nullopt);
    EXPECT_EQ(allocator->AllocBlocks(1, 0, false), std::nullopt);
    EXPECT_EQ(TakeSnapshot(allocator), before);
  }
  for (uint32_t cache_first : {1u, 65534u}) {
    AllocatorImage fixture(Quota::kChild4K, Plan({{4096, 8, 1}}, 100, 3));
    fixture.Rewrite(fixture.written.allocator_block, [&](std::vector<uint8_t>& bytes) {
      testimage::PutBe32(bytes, testimage::layout::allocator_header::kCacheFirstBlock, cache_first);
    });
    auto* allocator = fixture.Open(true);
    const Snapshot before = TakeSnapshot(allocator);
    EXPECT_EQ(ThrownError([&] { allocator->AllocBlocks(1, 0, true); }), OrvelError::kFreeBlocksAllocatorCorrupted)
        << cache_first;
    EXPECT_EQ(TakeSnapshot(allocator), before) << cache_first;
  }
}

TEST(AllocFromSizeClasses, TooFewBlocksLeaveTheOutputAsItWas) {
  AllocatorImage fixture(Quota::kChild4K, Plan({{10, 6, 0}, {64, 64, 2}}));
  auto* allocator = fixture.Open(true);
  std::vector<uint32_t> out{7};
  EXPECT_FALSE(allocator->AllocFromSizeClasses(7, 0, 0, out));
  EXPECT_EQ(out, std::vector<uint32_t>{7});
  EXPECT_TRUE(allocator->AllocFromSizeClasses(70, 0, 6, out));
  EXPECT_EQ(out.size(), 71u);
  EXPECT_EQ(out[1], 10u);
  EXPECT_EQ(out[7], 64u);
  EXPECT_TRUE(WalkForward(allocator).empty());
}

TEST(RefillMetadataCache, TakesAnAlignedChunkFromTheLowestLongEnoughExtent) {
  // Class 2 has the lowest extent, but one below two chunks; of the rest the lowest start wins.
  AllocatorImage fixture(Quota::kChild4K, Plan({{64, 64, 2}, {5120, 1024, 3}, {4096, 1024, 3}, {16384, 16384, 4}}));
  auto* allocator = fixture.Open(true);
  const uint32_t free_before = allocator->Header().free_blocks_count.get();
  ASSERT_TRUE(allocator->RefillMetadataCache());
  EXPECT_EQ(allocator->Header().metadata_cache_first_block.get(), 4096u);
  EXPECT_EQ(allocator->Header().metadata_cache_blocks_left.get(), kChunk);
  EXPECT_EQ(allocator->Header().free_blocks_count.get(), free_before);
  EXPECT_EQ(FreeRanges(allocator), (Ranges{{64, 64}, {4096 + kChunk, 2048 - kChunk}, {16384, 16384}}));

  // A cache that still has blocks is not overwritten.
  const Snapshot refilled = TakeSnapshot(allocator);
  EXPECT_FALSE(allocator->RefillMetadataCache());
  EXPECT_EQ(TakeSnapshot(allocator), refilled);
}

TEST(RefillMetadataCache, FindsNothingWithoutAnExtentOfTwoChunks) {
  AllocatorImage fixture(Quota::kChild4K, Plan({{64, 64, 2}, {1024, 1023 - 63, 2}}));
  auto* allocator = fixture.Open(true);
  const Snapshot before = TakeSnapshot(allocator);
  EXPECT_FALSE(allocator->RefillMetadataCache());
  EXPECT_EQ(TakeSnapshot(allocator), before);
}

// An area over a block with the given number and block size, for the chunk arithmetic alone.
std::shared_ptr<Area> AreaAt(uint32_t first_block, uint8_t log2_block_size) {
  auto device = std::make_shared<testimage::MemoryDevice>(9, 16);
  auto blocks = std::make_shared<BlocksDevice>(device, std::nullopt);
  auto block = ValueOrThrow(Block::LoadMetadataBlock(blocks, first_block, 12, 0, false, false));
  block->Detach();
  block->MutableData()[Area::HeaderOffset(first_block) + offsetof(AreaHeader, log2_block_size)] = log2_block_size;
  return std::make_shared<Area>(nullptr, std::move(block));
}

TEST(MetadataChunkBoundary, AlignsChunksOnTheDevice) {
  struct Case {
    uint32_t first_block;
    uint8_t log2;
    uint64_t from;
    int log2_chunk;
    uint64_t boundary;
  } cases[] = {
      {100, 12, 1024, 9, 1436},     // device block 1536
      {0, 12, 10 + 512, 9, 1024},   // the end of a cache carved from block 10
      {0, 12, 1024, 9, 1024},       // already on a boundary
      {4096, 13, 3, 8, 256},        // 8 KiB blocks: chunks of 512 device blocks
      {4097, 13, 0, 8, 255},        // an odd first block: the boundary's own block, truncated
      {0, 12, 0xFFFFFF00u, 9, 0x100000000u},  // counted past 32 bits, not wrapped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MetadataChunkBoundary(*AreaAt(c.first_block, c.log2), c.from, c.log2_chunk), c.boundary)
        << c.first_block << " " << c.from;
  }
}

TEST(AllocAreaBlocks, TakesOneRunFromTheTopOrElseTheLongestRuns) {
  const std::vector<Extent> three{{1024, 1024, 3}, {2048, 64, 2}, {4096, 128, 2}};
  const std::vector<Extent> split_by_small{{1024, 1024, 3}, {2048, 56, 1}, {2104, 8, 0}, {2112, 64, 2}};
  const std::vector<Extent> three_runs{{8192, 320, 2}, {16384, 640, 2}, {24576, 192, 2}};
  struct Case {
    const char* what;
    std::vector<Extent> extents;
    uint32_t units;
    std::optional<Ranges> result;
    Ranges left;
  } cases[] = {
      {"the highest run long enough", three, 2, Ranges{{4096, 128}}, {{1024, 1088}}},
      {"the top of a run of two extents", three, 3, Ranges{{1920, 192}}, {{1024, 896}, {4096, 128}}},
      {"small classes split runs and stay free", split_by_small, 17, Ranges{{1024, 1024}, {2112, 64}}, {{2048, 64}}},
      {"the longest runs, the lowest giving up its excess", three_runs, 14, Ranges{{8256, 256}, {16384, 640}},
       {{8192, 64}, {24576, 192}}},
      {"eligible space 64 blocks short", {{1024, 64, 2}, {2048, 64, 2}, {4096, 56, 1}, {4152, 8, 0}}, 3, std::nullopt,
       {{1024, 64}, {2048, 64}, {4096, 64}}},
      {"small classes are never used", {{1024, 56, 1}, {1080, 8, 0}}, 1, std::nullopt, {{1024, 64}}},
      {"no units", three, 0, Ranges{}, {{1024, 1088}, {4096, 128}}},
      {"units << 6 wraps to 0", three, 1u << 26, std::nullopt, {{1024, 1088}, {4096, 128}}},
  };
  for (const auto& c : cases) {
    AllocatorImage fixture(Quota::kChild4K, Plan(c.extents));
    auto* allocator = fixture.Open(true);
    const Snapshot before = TakeSnapshot(allocator);
    EXPECT_EQ(allocator->AllocAreaBlocks(c.units, 6), c.result) << c.what;
    EXPECT_EQ(FreeRanges(allocator), c.left) << c.what;
    if (!c.result) {
      EXPECT_EQ(TakeSnapshot(allocator), before) << c.what;
    }
  }
}

TEST(AllocAreaBlocks, GathersAtMost256Runs) {
  testimage::AllocatorPlan plan;
  for (uint32_t i = 0; i < 257; ++i) plan.extents.push_back({4096 + 128 * i, 64, 2});
  AllocatorImage fixture(Quota::kChild4K, plan);
  auto* allocator = fixture.Open(true);
  const Snapshot before = TakeSnapshot(allocator);
  EXPECT_EQ(allocator->AllocAreaBlocks(257, 6), std::nullopt);
  EXPECT_EQ(TakeSnapshot(allocator), before);

  // 256 runs of 64 blocks: all but the lowest run.
  const auto ranges = allocator->AllocAreaBlocks(256, 6);
  ASSERT_TRUE(ranges.has_value());
  ASSERT_EQ(ranges->size(), 256u);
  EXPECT_EQ(ranges->front(), (std::pair<uint32_t, uint32_t>{4096 + 128, 64}));
  EXPECT_EQ(ranges->back(), (std::pair<uint32_t, uint32_t>{4096 + 128 * 256, 64}));
  EXPECT_EQ(FreeRanges(allocator), (Ranges{{4096, 64}}));
  EXPECT_EQ(allocator->Header().free_blocks_count.get(), 64u);
}

// An allocator whose tree-block loads fail from the n-th on, as a damaged block would.
class FailingAllocator : public FreeBlocksAllocator {
 public:
  FailingAllocator(std::shared_ptr<Area> area, std::shared_ptr<Block> block, int loads_allowed)
      : FreeBlocksAllocator(std::move(area), std::move(block)), loads_allowed_(loads_allowed) {}
  std::shared_ptr<Block> LoadMetadataBlock(uint32_t area_block, bool new_block) override {
    if (loads_allowed_-- <= 0) throw OrvelException(OrvelError::kBlockBadHash);
    return FreeBlocksAllocator::LoadMetadataBlock(area_block, new_block);
  }

 private:
  int loads_allowed_;
};

// A load failing at any point of a request that takes several pieces leaves everything as it
// was; once enough loads succeed, the request is met.
TEST(Allocation, AFailureMidwayChangesNothing) {
  struct Case {
    const char* what;
    std::function<bool(FreeBlocksAllocator&)> request;
  } cases[] = {
      {"blocks from the cache, a refill and two extents",
       [](FreeBlocksAllocator& a) { return a.AllocBlocks(3 + 600, 0, true).has_value(); }},
      {"clusters from two runs", [](FreeBlocksAllocator& a) { return a.AllocAreaBlocks(18, 6).has_value(); }},
  };
  for (const auto& c : cases) {
    AllocatorImage fixture(Quota::kChild4K, Plan({{64, 64, 2}, {1024, 1024, 3}, {4096, 128, 2}}, 200, 3));
    auto* allocator = fixture.Open(true);
    const Snapshot before = TakeSnapshot(allocator);
    bool met = false;
    for (int allowed = 0; allowed < 2000 && !met; ++allowed) {
      auto block = ValueOrThrow(fixture.quota->LoadMetadataBlock(QuotaArea::kAllocatorBlock, false));
      FailingAllocator failing(fixture.quota, std::move(block), allowed);
      try {
        met = c.request(failing);
        ASSERT_TRUE(met) << c.what;
      } catch (const OrvelException& e) {
        EXPECT_EQ(e.error(), OrvelError::kBlockBadHash);
        ASSERT_EQ(TakeSnapshot(allocator), before) << c.what << " after " << allowed << " loads";
      }
    }
    EXPECT_TRUE(met) << c.what;
    EXPECT_LT(allocator->Header().free_blocks_count.get(), before.free_blocks) << c.what;
  }
}

template <typename T>
std::optional<OrvelError> ErrorOf(const Result<T>& result) {
  if (result.has_value()) return std::nullopt;
  return result.error();
}

// The quota's operations turn an allocation that finds no space into kNotEnoughFreeSpace, an
// allocator that cannot be loaded into kFreeBlocksAllocatorCorrupted, and change nothing then.
TEST(QuotaAreaAllocation, ReportsRefusalsAndChangesNothing) {
  AllocatorImage fixture(Quota::kChild4K, Plan({{4096, 64, 2}, {4160, 1, 0}}));
  auto* allocator = fixture.Open(true);
  auto& quota = *fixture.quota;
  const Snapshot before = TakeSnapshot(allocator);
  struct Case {
    const char* what;
    std::function<std::optional<OrvelError>()> call;
  } cases[] = {
      {"count + 63 wraps to no cluster", [&] { return ErrorOf(quota.AllocDataBlocks(UINT32_MAX - 62)); }},
      {"the largest count", [&] { return ErrorOf(quota.AllocDataBlocks(UINT32_MAX)); }},
      {"two clusters from 64 blocks", [&] { return ErrorOf(quota.AllocDataBlocks(65)); }},
      {"count << unit wraps", [&] { return ErrorOf(quota.AllocBlocks(0x80000000u, 1)); }},
      {"more 8-block units than there are", [&] { return ErrorOf(quota.AllocBlocks(9, 3)); }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.call(), OrvelError::kNotEnoughFreeSpace) << c.what;
    EXPECT_EQ(TakeSnapshot(allocator), before) << c.what;
  }
  EXPECT_FALSE(quota.DeleteBlocks(5000, 0));
  EXPECT_FALSE(quota.DeleteBlocks(4100, 2));  // free already
  EXPECT_EQ(TakeSnapshot(allocator), before);

  // 1 and 64 blocks are one cluster each.
  EXPECT_EQ(ValueOrThrow(quota.AllocDataBlocks(1)), (Ranges{{4096, 64}}));
  EXPECT_TRUE(quota.DeleteBlocks(4096, 64));
  EXPECT_EQ(ValueOrThrow(quota.AllocDataBlocks(64)), (Ranges{{4096, 64}}));
  EXPECT_EQ(quota.AllocDataBlocks(1).error(), OrvelError::kNotEnoughFreeSpace);

  // The last free block, then nothing: no cache, no extents.
  auto block = ValueOrThrow(quota.AllocMetadataBlock());
  EXPECT_EQ(block->BlockNumber(), fixture.area_info().DeviceBlock(4160));
  EXPECT_EQ(quota.AllocMetadataBlock().error(), OrvelError::kNotEnoughFreeSpace);
  EXPECT_EQ(allocator->Header().free_blocks_count.get(), 0u);
}

TEST(QuotaAreaAllocation, AnAllocatorThatCannotBeLoadedIsReported) {
  AllocatorImage fixture(Quota::kChild4K, Plan({{4096, 64, 2}}));
  fixture.image.FlipStoredByte(fixture.written.allocator_block.device_block, 300);
  ASSERT_FALSE(fixture.OpenAllocator(true).has_value());
  auto& quota = *fixture.quota;
  EXPECT_EQ(quota.AllocMetadataBlock().error(), OrvelError::kFreeBlocksAllocatorCorrupted);
  EXPECT_EQ(quota.AllocDataBlocks(1).error(), OrvelError::kFreeBlocksAllocatorCorrupted);
  EXPECT_EQ(quota.AllocBlocks(1, 0).error(), OrvelError::kFreeBlocksAllocatorCorrupted);
  EXPECT_FALSE(quota.DeleteBlocks(100, 1));
}

}  // namespace
}  // namespace orvel
