#pragma once

// Fixtures of the free-space tests: a tree block in memory holding bytes the builder
// encoded, and a volume whose quota carries an allocator the builder wrote.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "freespace/free_blocks_allocator.h"
#include "freespace/free_extent.h"
#include "freespace/free_extents_iterator.h"
#include "storage/block.h"
#include "storage/blocks_device.h"
#include "storage/orvel_error.h"
#include "storage/quota_area.h"
#include "support/freespace_builder.h"
#include "support/memory_device.h"
#include "support/open_image.h"
#include "support/temp_dir.h"

namespace orvel::freespace_test {

// A block of the given plaintext, detached from any cache so that it is never written back.
inline std::shared_ptr<Block> MemoryTreeBlock(const std::vector<uint8_t>& bytes) {
  const uint32_t log2 = bytes.size() == 8192 ? 13 : 12;
  auto device = std::make_shared<testimage::MemoryDevice>(9, 16);
  auto blocks = std::make_shared<BlocksDevice>(device, std::nullopt);
  auto block = ValueOrThrow(Block::LoadMetadataBlock(blocks, 0, log2, 0, false, false));
  block->Detach();
  auto data = block->MutableData();
  std::copy(bytes.begin(), bytes.end(), data.begin());
  return block;
}

inline FreeExtent ToFreeExtent(const testimage::Extent& extent) {
  return FreeExtent{extent.start, extent.blocks, extent.size_class};
}
inline std::vector<FreeExtent> ToFreeExtents(const std::vector<testimage::Extent>& extents) {
  std::vector<FreeExtent> result;
  for (const auto& extent : extents) result.push_back(ToFreeExtent(extent));
  return result;
}

// The error code an action throws as OrvelException; empty when it returns.
inline std::optional<OrvelError> ThrownError(const std::function<void()>& action) {
  try {
    action();
  } catch (const OrvelException& e) {
    return e.error();
  }
  return std::nullopt;
}

// Walks give up after this many steps, so that a walk that does not end fails the test.
inline constexpr std::size_t kWalkLimit = 100000;

inline std::vector<FreeExtent> WalkForward(FreeBlocksAllocator* allocator) {
  std::vector<FreeExtent> extents;
  const auto end = FreeExtentsIterator::End(allocator);
  for (auto it = FreeExtentsIterator::Begin(allocator); it != end && extents.size() < kWalkLimit; ++it)
    extents.push_back(*it);
  return extents;
}

// From the end down to the first extent.
inline std::vector<FreeExtent> WalkBackward(FreeBlocksAllocator* allocator) {
  std::vector<FreeExtent> extents;
  const auto begin = FreeExtentsIterator::Begin(allocator);
  for (auto it = FreeExtentsIterator::End(allocator); it != begin && extents.size() < kWalkLimit;) {
    --it;
    extents.push_back(*it);
  }
  return extents;
}

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

// The free extents merged where they touch, as (start, count).
inline Ranges FreeRanges(FreeBlocksAllocator* allocator) {
  Ranges ranges;
  for (const FreeExtent& extent : WalkForward(allocator)) {
    if (!ranges.empty() && ranges.back().first + ranges.back().second == extent.start) {
      ranges.back().second += extent.blocks_count;
    } else {
      ranges.emplace_back(extent.start, extent.blocks_count);
    }
  }
  return ranges;
}

// Everything an allocation can change: the counters and the free extents.
struct Snapshot {
  uint32_t free_blocks;
  uint32_t cache_first;
  uint32_t cache_left;
  std::vector<FreeExtent> extents;
  bool operator==(const Snapshot&) const = default;
};

inline Snapshot TakeSnapshot(FreeBlocksAllocator* allocator) {
  const auto& header = allocator->Header();
  return {header.free_blocks_count.get(), header.metadata_cache_first_block.get(),
          header.metadata_cache_blocks_left.get(), WalkForward(allocator)};
}

// Which quota of testimage::FreespaceVolumePlan carries the allocator.
enum class Quota { kRoot = 0, kChild4K = 1, kChild8K = 2 };

// A volume of FreespaceVolumePlan with one quota's allocator written from a plan. Tree blocks
// may be rewritten before Open, which opens the volume and the quota.
class AllocatorImage {
 public:
  AllocatorImage(Quota which, const testimage::AllocatorPlan& plan, uint32_t quota_blocks = 1u << 16)
      : quota_index_(static_cast<int>(which)),
        image(testimage::BuildImage(testimage::FreespaceVolumePlan(quota_blocks), dir_.path())),
        written(testimage::WriteAllocator(image, image.quotas[quota_index_], plan)) {}

  const testimage::AreaInfo& area_info() const { return image.quotas[quota_index_]; }

  // Opens the volume and the quota; the allocator's own Result. Tests that change blocks open
  // the image writable, so that the changed blocks can be written back.
  Result<std::shared_ptr<FreeBlocksAllocator>> OpenAllocator(bool writable = false) {
    volume = ValueOrThrow(DetectAndOpen(testimage::OpenFile(image, !writable), testimage::LibraryKey(image)));
    auto root = volume->GetRootArea();
    if (quota_index_ == 0) {
      quota = root;
    } else {
      const auto& child = image.plan.quotas[quota_index_ - 1];
      quota = ValueOrThrow(root->LoadChildQuota(child.parent_area_block, child.log2_block_size));
    }
    return quota->GetFreeBlocksAllocator();
  }
  FreeBlocksAllocator* Open(bool writable = false) {
    allocator = ValueOrThrow(OpenAllocator(writable));
    return allocator.get();
  }

  // Rewrites a written tree block after changing its plaintext, with its hash made valid.
  void Rewrite(const testimage::TreeBlockInfo& block, const std::function<void(std::vector<uint8_t>&)>& change) {
    std::vector<uint8_t> bytes = block.encoded.bytes;
    change(bytes);
    testimage::RewriteTreeBlock(image, block, std::move(bytes));
  }

 private:
  testimage::TempDir dir_;
  int quota_index_;

 public:
  testimage::Image image;
  testimage::WrittenAllocator written;
  std::shared_ptr<OrvelDevice> volume;
  std::shared_ptr<QuotaArea> quota;
  std::shared_ptr<FreeBlocksAllocator> allocator;
};

// FTrees blocks keyed 0, 300, 800 and 900 under a two-level EPTree of two entries a block.
inline testimage::AllocatorPlan StaleSeparatorPlan(std::vector<testimage::Extent> extents = {}) {
  testimage::AllocatorPlan plan;
  plan.extents = std::move(extents);
  plan.ftrees_blocks = {{.key = 0}, {.key = 300}, {.key = 800}, {.key = 900}};
  plan.eptree_depth = 2;
  plan.level1_entries_per_block = 2;
  return plan;
}

// Rewrites the root of a StaleSeparatorPlan image to {0 -> A}, {500 -> B}, A and B its two
// level-1 blocks: B begins with key 800, as if its entry 500 had gone away.
inline void MakeSeparatorStale(AllocatorImage& fixture) {
  const auto& root = fixture.written.allocator_block;
  const uint32_t a = fixture.written.eptree_blocks[0].area_block;
  const uint32_t b = fixture.written.eptree_blocks[1].area_block;
  fixture.Rewrite(root, [&](std::vector<uint8_t>& bytes) {
    testimage::PutRTreeLeaf(bytes, root.encoded.trees[0].root_offset,
                            std::vector<testimage::RTreeEntry>{{0, a}, {500, b}});
  });
}

}  // namespace orvel::freespace_test
