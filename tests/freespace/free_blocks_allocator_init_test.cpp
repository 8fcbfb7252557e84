// Setting up an empty allocator over a quota and entering its first free ranges.

#include <gtest/gtest.h>

#include <vector>

#include "freespace/eptree.h"
#include "freespace/free_blocks_allocator.h"
#include "freespace_fixture.h"
#include "storage/quota_area.h"
#include "support/formatted_image.h"
#include "support/temp_dir.h"

namespace orvel {
namespace {

using freespace_test::FreeRanges;
using freespace_test::Ranges;

// The root quota of a 64 MiB volume with a 4 KiB root: first block 0, 8192 blocks, cache
// chunks of 512 blocks.
TEST(FreeBlocksAllocatorInit, CarvesTheCacheAndEntersEachRangeOnce) {
  // Each case says what Init must leave behind. With chunks of 512 blocks and a first range at 10,
  // one chunk on is 522, which rounds up to 1024, so the cache takes 1014 blocks and 5000 - 1014 =
  // 3986 stay free from 1024. A range that overlaps an earlier one is left out whole: {6050, 100}
  // adds nothing after {6000, 100}.
  struct Case {
    const char* what;
    std::vector<BlockRange> ranges;
    uint32_t cache_left;
    Ranges free;
    // Counts the cache as well as the free ranges: 1014 + 3986 = 5000.
    uint32_t free_blocks;
  } cases[] = {
      {"the cache up to the first chunk boundary a chunk on", {{10, 5000}}, 1014, {{1024, 3986}}, 5000},
      {"a first range shorter than the cache", {{10, 100}}, 100, {}, 100},
      {"the same range twice", {{10, 5000}, {10, 5000}}, 1014, {{1024, 3986}}, 5000},
      {"a range the cache took whole, twice", {{10, 100}, {10, 100}}, 100, {}, 100},
      {"overlapping and empty ranges", {{10, 5000}, {6000, 100}, {6050, 100}, {7000, 0}}, 1014,
       {{1024, 3986}, {6000, 100}}, 5100},
  };
  for (const auto& c : cases) {
    testimage::TempDir dir;
    const auto image = testimage::MakeBlankImage(dir.path(), "image.bin", 64 << 20, testimage::ImageType::kMlc);
    auto volume = ValueOrThrow(testimage::FormatImage(image, 12));
    auto root = volume->GetRootArea();
    auto allocator = ValueOrThrow(root->GetFreeBlocksAllocator());
    ASSERT_EQ(allocator->GetMetadataCacheSizeLog2(), 9);

    // Init cuts the cache off the first range in place, so it gets a copy and c.ranges keeps the
    // input for the check below.
    std::vector<BlockRange> ranges = c.ranges;
    EXPECT_TRUE(allocator->Init(ranges)) << c.what;
    // A range the cache used up stays in the list with count 0: {10, 100} becomes {110, 0}.
    EXPECT_EQ(ranges.front(), (BlockRange{10 + c.cache_left, c.ranges.front().count - c.cache_left})) << c.what;
    const auto& header = allocator->Header();
    EXPECT_EQ(header.metadata_cache_first_block.get(), 10u) << c.what;
    EXPECT_EQ(header.metadata_cache_blocks_left.get(), c.cache_left) << c.what;
    EXPECT_EQ(header.free_blocks_count.get(), c.free_blocks) << c.what;
    EXPECT_EQ(header.initialised.get(), 1u) << c.what;
    EXPECT_EQ(FreeRanges(allocator.get()), c.free) << c.what;

    // The EPTree has its entry for key 0 even when the cache took everything and no range is free.
    auto first = EPTree(allocator->block(), allocator.get()).begin();
    ASSERT_TRUE(first.HasEntry());
    EXPECT_EQ(first.key(), 0u);
    EXPECT_EQ(first.value(), QuotaArea::kFirstFTreesBlock);
  }
}

}  // namespace
}  // namespace orvel
