#pragma once

// Lays out one quota's directory trees and files inside its area and writes
// them; BuildImage calls it once per quota, parents before children.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/area_block_allocator.h"
#include "support/block_writer.h"
#include "support/directory_plan.h"
#include "support/image_builder.h"

namespace testimage {

// A child quota as its parent's quota entries see it.
struct ChildQuotaRef {
  int index = 0;                    // in Image::quotas
  uint32_t parent_area_block = 0;   // its first block, in the parent's blocks
  uint32_t log2_block_size = 12;
};

struct QuotaTreesPlan {
  int quota = 0;                    // in Image::quotas
  const DirectoryPlan* root_directory = nullptr;
  const std::array<DirectoryPlan, 2>* shadow_directories = nullptr;
  std::array<uint32_t, 3> directory_blocks{};
  std::vector<ChildQuotaRef> children{};
};

// Records the device blocks a block covers, refusing overlaps.
using ClaimBlocks =
    std::function<void(uint32_t device_block, uint32_t log2_size, const std::string& what)>;

// Fills image.directories, image.entries and the quota's QuotaContents (but
// its used blocks, which the caller takes from the allocator afterwards).
// The quota's path in image.contents must be set already (by its parent's
// quota entry, or "/" for the root quota).
void BuildQuotaTrees(Image& image, BlockWriter& writer, const QuotaTreesPlan& plan,
                     AreaBlockAllocator& allocator, const ClaimBlocks& claim);

}  // namespace testimage
