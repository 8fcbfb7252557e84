// Allocating and freeing at random through a quota's own operations on a volume the library
// formatted, against a model of the blocks handed out; then the same state read from disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "freespace/eptree.h"
#include "freespace/free_blocks_allocator.h"
#include "freespace_fixture.h"
#include "storage/quota_area.h"
#include "support/formatted_image.h"
#include "support/temp_dir.h"

namespace orvel {
namespace {

using freespace_test::Snapshot;
using freespace_test::TakeSnapshot;
using freespace_test::WalkForward;
using testimage::ImageType;

constexpr uint64_t kMiB = uint64_t{1} << 20;

Snapshot Take(QuotaArea& quota) { return TakeSnapshot(ValueOrThrow(quota.GetFreeBlocksAllocator()).get()); }

// The blocks a quota has handed out, and the runs they were handed out in.
struct Model {
  std::vector<bool> handed_out;
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  uint32_t reserved = 0;  // blocks 0 .. reserved - 1 are the formatter's

  // Records a run handed out; false when a block of it was not the allocator's to give.
  bool HandOut(uint64_t start, uint64_t count) {
    if (start < reserved || start + count > handed_out.size()) return false;
    for (uint64_t b = start; b < start + count; ++b) {
      if (handed_out[b]) return false;
      handed_out[b] = true;
    }
    runs.emplace_back(static_cast<uint32_t>(start), static_cast<uint32_t>(count));
    return true;
  }
};

// Every block of the quota has exactly one owner: the formatter, the model, the metadata-block
// cache, a free extent, or the free-space trees themselves. The free blocks count is the free
// extents' and the cache's blocks. Gives the number of tree blocks beyond the formatter's.
std::size_t ExpectAccounted(QuotaArea& quota, const Model& model, const std::string& when) {
  auto allocator = ValueOrThrow(quota.GetFreeBlocksAllocator());
  const uint64_t blocks = quota.BlocksCount();
  std::vector<uint8_t> owners(blocks, 0);
  uint64_t conflicts = 0;
  auto own = [&](uint64_t start, uint64_t count) {
    for (uint64_t b = start; b < start + count; ++b) {
      if (b >= blocks || owners[b]++ != 0) ++conflicts;
    }
  };
  own(0, model.reserved);
  for (uint64_t b = 0; b < blocks; ++b)
    if (model.handed_out[b]) own(b, 1);

  const auto& header = allocator->Header();
  own(header.metadata_cache_first_block.get(), header.metadata_cache_blocks_left.get());
  uint64_t free_blocks = header.metadata_cache_blocks_left.get();
  for (const FreeExtent& extent : WalkForward(allocator.get())) {
    own(extent.start, extent.blocks_count);
    free_blocks += extent.blocks_count;
  }

  std::set<uint32_t> tree_blocks;
  EPTree eptree(allocator->block(), allocator.get());
  for (auto it = eptree.begin(); it.HasEntry(); ++it) {
    tree_blocks.insert(it.value());
    for (std::size_t level = 1; level < it.levels().size(); ++level)
      tree_blocks.insert(it.levels()[level].tree->OwnBlockNumber());
  }
  std::size_t added_tree_blocks = 0;
  for (uint32_t block : tree_blocks) {
    if (block < model.reserved) continue;
    own(block, 1);
    ++added_tree_blocks;
  }

  EXPECT_EQ(conflicts, 0u) << when;
  EXPECT_EQ(std::count(owners.begin(), owners.end(), 0), 0) << when << ": blocks lost";
  EXPECT_EQ(header.free_blocks_count.get(), free_blocks) << when;
  return added_tree_blocks;
}

struct RandomCase {
  const char* what;
  uint32_t root_log2;
  uint32_t child_log2;  // 0: the root quota itself
  uint32_t seed;
};

class RandomAllocation : public ::testing::TestWithParam<RandomCase> {};

TEST_P(RandomAllocation, HandsOutEveryBlockOnceAndLosesNone) {
  const RandomCase c = GetParam();
  testimage::TempDir dir;
  const auto image = testimage::MakeBlankImage(dir.path(), "image.bin", 128 * kMiB, ImageType::kUsb);
  Model model;
  uint32_t child_block = 0;
  {
    auto volume = ValueOrThrow(testimage::FormatImage(image, c.root_log2));
    auto quota = volume->GetRootArea();
    model.reserved = 4096 >> (c.root_log2 - 12);
    if (c.child_log2 != 0) {
      const uint32_t blocks = 4096;
      auto space = ValueOrThrow(quota->AllocDataBlocks((blocks << (c.child_log2 - 12)) >> (c.root_log2 - 12)));
      child_block = space[0].first;
      quota = ValueOrThrow(QuotaArea::Create(volume, quota, blocks, c.child_log2, space));
      model.reserved = QuotaArea::kFormattedBlocks;
    }
    model.handed_out.assign(quota->BlocksCount(), false);
    const uint32_t shift = quota->Log2BlockSize() - 12;
    ExpectAccounted(*quota, model, "after formatting");

    std::mt19937 random(c.seed);
    auto below = [&](uint32_t n) { return static_cast<uint32_t>(random() % n); };
    for (int step = 0; step < 600; ++step) {
      const std::string when = "step " + std::to_string(step);
      const Snapshot before = Take(*quota);
      const uint32_t choice = below(100);
      bool refused = false;
      if (choice < 25) {
        const int log2_unit = std::array{0, 3, 6}[below(3)];
        auto numbers = quota->AllocBlocks(1 + below(16), log2_unit);
        refused = !numbers.has_value();
        if (numbers) {
          for (uint32_t number : *numbers) EXPECT_TRUE(model.HandOut(number, 1u << log2_unit)) << when;
        }
      } else if (choice < 40) {
        auto block = quota->AllocMetadataBlock();
        refused = !block.has_value();
        if (block) {
          EXPECT_EQ((*block)->Log2Size(), quota->Log2BlockSize());
          EXPECT_TRUE(model.HandOut(((*block)->BlockNumber() - quota->FirstBlock()) >> shift, 1)) << when;
        }
      } else if (choice < 55) {
        const uint32_t count = 1 + below(400);
        auto ranges = quota->AllocDataBlocks(count);
        refused = !ranges.has_value();
        if (ranges) {
          uint64_t total = 0;
          for (auto [start, blocks] : *ranges) {
            EXPECT_TRUE(model.HandOut(start, blocks)) << when;
            total += blocks;
          }
          EXPECT_EQ(total, (count + 63) / 64 * 64) << when;
        }
      } else if (choice < 60) {
        // A run that is free already is refused.
        if (!before.extents.empty()) {
          const FreeExtent extent = before.extents[below(static_cast<uint32_t>(before.extents.size()))];
          EXPECT_FALSE(quota->DeleteBlocks(extent.start, 1 + below(extent.blocks_count))) << when;
          refused = true;
        }
      } else if (!model.runs.empty()) {
        // Gives back a few blocks from inside a run, which leaves holes, or the rest of a run.
        const std::size_t index = below(static_cast<uint32_t>(model.runs.size()));
        const auto [start, count] = model.runs[index];
        const uint32_t skip = below(count);
        const uint32_t length = 1 + below(below(4) != 0 ? std::min(count - skip, 4u) : count - skip);
        ASSERT_TRUE(quota->DeleteBlocks(start + skip, length)) << when;
        for (uint32_t b = start + skip; b < start + skip + length; ++b) model.handed_out[b] = false;
        model.runs.erase(model.runs.begin() + static_cast<std::ptrdiff_t>(index));
        if (skip != 0) model.runs.emplace_back(start, skip);
        if (skip + length != count) model.runs.emplace_back(start + skip + length, count - skip - length);
      }
      if (refused) {
        EXPECT_EQ(Take(*quota), before) << when << ": a refused request changed the free space";
      }
      ExpectAccounted(*quota, model, when);
    }
  }

  // Everything was written back: the image read from disk holds the same free space.
  auto volume = ValueOrThrow(testimage::ReopenImage(image, true));
  std::shared_ptr<QuotaArea> quota = volume->GetRootArea();
  if (c.child_log2 != 0) quota = ValueOrThrow(quota->LoadChildQuota(child_block, c.child_log2));
  ExpectAccounted(*quota, model, "after reopening");

  for (auto [start, count] : model.runs) ASSERT_TRUE(quota->DeleteBlocks(start, count));
  model.handed_out.assign(model.handed_out.size(), false);
  model.runs.clear();
  ExpectAccounted(*quota, model, "after giving everything back");
}

INSTANTIATE_TEST_SUITE_P(Quotas, RandomAllocation,
                         ::testing::Values(RandomCase{"root8k", 13, 0, 1}, RandomCase{"root4k", 12, 0, 2},
                                           RandomCase{"child4kUnder8k", 13, 12, 3},
                                           RandomCase{"child8kUnder4k", 12, 13, 4}),
                         [](const auto& param_info) { return std::string(param_info.param.what); });

// More free extents than one FTrees block holds: the trees take blocks of their own from the
// cache, and give them back when the extents go.
TEST(QuotaAllocation, FreeSpaceInManyPiecesStaysAccounted) {
  testimage::TempDir dir;
  const auto image = testimage::MakeBlankImage(dir.path(), "image.bin", 128 * kMiB, ImageType::kMlc);
  Model model;
  uint32_t child_block = 0;
  {
    auto volume = ValueOrThrow(testimage::FormatImage(image, 13));
    auto space = ValueOrThrow(volume->GetRootArea()->AllocDataBlocks(2048));
    child_block = space[0].first;
    auto quota = ValueOrThrow(QuotaArea::Create(volume, volume->GetRootArea(), 4096, 12, space));
    model.reserved = QuotaArea::kFormattedBlocks;
    model.handed_out.assign(quota->BlocksCount(), false);

    const auto blocks = ValueOrThrow(quota->AllocBlocks(2400, 0));
    ASSERT_EQ(blocks.size(), 2400u);
    for (uint32_t block : blocks) ASSERT_TRUE(model.HandOut(block, 1));
    // Every other block back: as many one-block extents, none touching another.
    for (std::size_t i = 0; i < blocks.size(); i += 2) {
      ASSERT_TRUE(quota->DeleteBlocks(blocks[i], 1)) << i;
      model.handed_out[blocks[i]] = false;
    }
    EXPECT_GT(ExpectAccounted(*quota, model, "split"), 0u);
    EXPECT_GE(Take(*quota).extents.size(), 1200u);

    // Taken again one by one until nothing is left outside the cache: the tree blocks that
    // empty on the way are free space again and are taken too.
    for (int i = 0; i < 5000; ++i) {
      const auto again = quota->AllocBlocks(1, 0);
      if (!again) break;
      ASSERT_EQ(again->size(), 1u);
      ASSERT_TRUE(model.HandOut(again->front(), 1)) << again->front();
    }
    EXPECT_TRUE(Take(*quota).extents.empty());
    EXPECT_EQ(ExpectAccounted(*quota, model, "taken again"), 0u);
  }
  auto volume = ValueOrThrow(testimage::ReopenImage(image));
  auto quota = ValueOrThrow(volume->GetRootArea()->LoadChildQuota(child_block, 12));
  ExpectAccounted(*quota, model, "after reopening");
}

}  // namespace
}  // namespace orvel
