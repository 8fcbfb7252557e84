#pragma once

// What the builder reports about the directory trees and files it laid out:
// where every record, directory block and data block lies, and what a reader
// should find there.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "support/area_block_allocator.h"
#include "support/directory_plan.h"

namespace testimage {

// How a block is stored: its device block, its size and its IV value.
struct BlockLocation {
  uint32_t device_block = 0;
  uint32_t log2_size = 12;
  uint32_t iv_value = 0;
};

// A metadata block of a quota: its area block and how it is stored.
struct AreaBlockInfo {
  uint32_t area_block = 0;
  BlockLocation location{};
};

struct RecordInfo {
  AreaBlockInfo block{};               // the leaf-level directory block holding it
  size_t offset = 0;                   // of the record in that block
  size_t chunk_length = 0;
};

// One data unit of a file: one area block (category 1) or eight loaded as one.
struct DataUnitInfo {
  uint64_t file_offset = 0;
  uint32_t area_block = 0;
  BlockLocation location{};            // log2_size: of the unit
  uint32_t data_size = 0;              // bytes of the file it holds; 0 beyond the size
  bool written = false;
  bool encrypted = true;
};

struct DirectoryBlockInfo {
  AreaBlockInfo block{};
  uint32_t level = 0;                  // 0 leaf level; an upper-level block: its children's + 1
  int parent = -1;                     // index in DirectoryInfo::blocks of the block routing here
  // The separator its parent lists it under: empty for a parent's first
  // child (and for the root block).
  std::string separator{};
  std::vector<size_t> entries{};       // leaf level: indices in Image::entries, in order
};

enum class DirectoryRole { kRoot, kShadow1, kShadow2, kSubdirectory };

struct DirectoryInfo {
  // From the volume root, "/" for it; a quota root has its entry's path;
  // shadow directories are <quota root>/.shadow_dir_1 and .shadow_dir_2.
  std::string path{};
  int quota = 0;                       // index in Image::quotas of the quota holding its blocks
  DirectoryRole role = DirectoryRole::kSubdirectory;
  int entry = -1;                      // index in Image::entries of its entry; -1: none
  // [0] is the root block; the others follow level by level from the top,
  // each level in separator order.
  std::vector<DirectoryBlockInfo> blocks{};
  std::vector<size_t> listing{};       // indices in Image::entries, iteration order
  std::vector<std::string> names{};    // the same, names in their stored case
};

struct EntryInfo {
  std::string path{};                  // from the volume root through quota entries: "/a/B.txt"
  std::string name{};                  // stored case
  EntryKind kind = EntryKind::kFile;
  int quota = 0;                       // index in Image::quotas of the quota holding the record
  int parent = 0;                      // index in Image::directories of its directory
  int directory = -1;                  // kDirectory, kQuota: index in Image::directories
  int child_quota = -1;                // kQuota: index in Image::quotas of the quota it opens
  uint32_t flags = 0;
  uint32_t size = 0;
  uint32_t size_on_disk = 0;
  uint32_t category = 0;
  uint32_t content_seed = 0;
  bool zero_contents = false;          // contents all zero, data blocks unwritten
  RecordInfo record{};
  size_t leaf_block = 0;               // index in its directory's blocks
  // A lookup of the name in its directory reaches the record (false when an
  // explicit separator routes the name to another block).
  bool found_by_lookup = true;
  // The volume's path lookup of path reaches it: every directory on the way
  // is found, and it is not under a shadow directory.
  bool resolvable = true;
  std::vector<DataUnitInfo> units{};
  std::vector<AreaBlockInfo> indirect_blocks{};

  std::vector<uint8_t> Contents() const;
};

struct QuotaContents {
  std::string path{};                  // its root directory's path; empty when no entry names it
  int root_directory = -1;             // index in Image::directories
  std::array<int, 2> shadow_directories{-1, -1};
  // Every area block not free: the fixed blocks 0 to 5, the directory roots,
  // reserved blocks, child quotas' fragments, the transactions region (root
  // quota) and all the builder placed; sorted and merged.
  std::vector<BlockRange> used_blocks{};
  uint32_t next_free_block = 0;        // the builder's allocator stopped here
};

}  // namespace testimage
