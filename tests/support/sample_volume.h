#pragma once

// A small but complete volume for the tools' tests and the demo: directories, files of every
// data category, a link, unencrypted file data, child quotas of 4 KiB and 8 KiB blocks, and a
// free-space allocator in every quota.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "support/freespace_builder.h"
#include "support/image_builder.h"

namespace testimage {

struct SampleVolume {
  Image image;
  std::vector<WrittenAllocator> allocators;  // per quota, as image.quotas
};

VolumePlan SampleVolumePlan(ImageType type, uint32_t key_seed = 1);

// Builds the plan and writes every quota's allocator over the area blocks left free.
SampleVolume BuildSampleVolume(const VolumePlan& plan, const std::filesystem::path& dir,
                               const std::string& name = "image.bin");

// A quota of an image, 0 being the root and then the plan's quotas in order: its size in its
// own blocks, and what no structure of it uses, above room for the allocator's tree blocks.
uint32_t QuotaBlocksCount(const Image& image, std::size_t quota);
std::vector<FreeRange> UnusedRanges(const Image& image, std::size_t quota);

// What orvel-info prints for a sample volume, computed from the builder's own lists.
std::string ExpectedInfoReport(const SampleVolume& volume);

}  // namespace testimage
