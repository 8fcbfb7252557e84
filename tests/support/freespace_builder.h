#pragma once

// Free-space part of the test-image builder. A test describes a quota's free
// space in an AllocatorPlan; WriteAllocator lays out the allocator block (area
// block 1, the EPTree root), the lower EPTree blocks and the FTrees blocks byte
// by byte, hashes them and stores them with the quota's IV values, without any
// of the library's code. The pure encoders below produce single tree blocks and
// single nodes, so that tests can also craft trees that are wrong on purpose.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "support/image_builder.h"

namespace testimage {

// Byte offsets of the free-space records. All integers are big-endian.
namespace layout {

// Tree blocks are carved into 32-byte nodes between a block header and a
// footer; the last 8 bytes of the block are the node allocator's header.
namespace tree_nodes {
constexpr size_t kNodeSize = 32;
constexpr size_t kAllocatorHeaderSize = 8;   // at block size - 8
constexpr size_t kFirstFreeRun = 0;          // u16 node index; the node count when none is free
constexpr size_t kNodesInUse = 2;            // u16
constexpr size_t kNodeAreaOffset = 4;        // u16 byte offset of node 0
constexpr size_t kNodeAreaSize = 6;          // u16
// Record in the first node of a run of free nodes.
constexpr size_t kRunZero = 0;               // u32, 0
constexpr size_t kRunNext = 4;               // u32 node index of the next run, node count at the end
constexpr size_t kRunLength = 8;             // u16 nodes in the run
}  // namespace tree_nodes

// Header of one B+-tree inside a tree block.
namespace ptree_header {
constexpr size_t kSize = 8;
constexpr size_t kHeight = 0;                // u16 inner levels above the leaves
constexpr size_t kUnused = 2;                // u16, 0
constexpr size_t kRootOffset = 4;            // u16 byte offset of the root node in the block
constexpr size_t kItemCount = 6;             // u16 leaf entries; 0 is an empty tree
}  // namespace ptree_header

// Inner node: keys 1..5, then children 0..5. A zero key slot ends the node.
namespace inner_node {
constexpr size_t kKeys = 0;                  // 5 x u32
constexpr size_t kChildren = 20;             // 6 x u16 byte offsets
constexpr size_t kMaxKeys = 5;
constexpr size_t kMaxChildren = 6;
}  // namespace inner_node

// FTree leaf: 7 start blocks, then one word of seven 4-bit length codes
// (entry i in bits 4i..4i+3). A zero key after slot 0 ends the leaf.
namespace ftree_leaf {
constexpr size_t kKeys = 0;                  // 7 x u32
constexpr size_t kLengthWord = 28;           // u32
constexpr size_t kCapacity = 7;
}  // namespace ftree_leaf

// RTree leaf: 4 keys, then their 4 values.
namespace rtree_leaf {
constexpr size_t kKeys = 0;                  // 4 x u32
constexpr size_t kValues = 16;               // 4 x u32
constexpr size_t kCapacity = 4;
}  // namespace rtree_leaf

// FTrees block: 32-byte header (metadata block header, 8 reserved bytes),
// nodes from byte 32, a 64-byte footer of seven tree headers (class c at
// block size - 64 + 8c) and the node allocator header.
namespace ftrees_block {
constexpr size_t kHeaderSize = 32;
constexpr size_t kFooterSize = 64;
}  // namespace ftrees_block

// EPTree block, the allocator block included: 40-byte header, nodes from
// byte 40 (the last 24 bytes of the node area stay unused), a 32-byte footer.
namespace eptree_block {
constexpr size_t kHeaderSize = 40;
constexpr size_t kFooterSize = 32;
constexpr size_t kTreeHeader = 0;            // offsets from the footer's start
constexpr size_t kOwnBlock = 8;              // u32 area block number of the block itself
constexpr size_t kLevel = 12;                // u8: 1 above FTrees blocks, root = number of levels
constexpr size_t kMaxLevels = 3;
}  // namespace eptree_block

// Bytes 24..39 of the allocator block; zero in every other EPTree block.
namespace allocator_header {
constexpr size_t kFreeBlocks = 24;           // u32, the cache's blocks included
constexpr size_t kInitialised = 28;          // u32, 1
constexpr size_t kCacheFirstBlock = 32;      // u32 area block
constexpr size_t kCacheBlocksLeft = 36;      // u32
constexpr uint32_t kAllocatorAreaBlock = 1;
constexpr uint32_t kFirstFTreesAreaBlock = 2;
}  // namespace allocator_header

}  // namespace layout

// Free extents come in seven size classes; the unit of class c is
// 1 << kSizeClassShifts[c] blocks, and an extent holds 1 to 16 units.
constexpr size_t kSizeClasses = 7;
constexpr std::array<uint32_t, kSizeClasses> kSizeClassShifts{0, 3, 6, 10, 14, 18, 22};

enum class TreeBlockKind { kFTrees, kEPTree };

// Where things lie in a tree block of 1 << log2_size bytes.
size_t TreeBlockNodeAreaOffset(TreeBlockKind kind);
size_t TreeBlockNodeAreaSize(TreeBlockKind kind, uint32_t log2_size);
uint32_t TreeBlockNodeCount(TreeBlockKind kind, uint32_t log2_size);  // 125 or 253
uint16_t TreeBlockNodeOffset(TreeBlockKind kind, uint32_t node_index);
size_t FTreeHeaderOffset(uint32_t log2_size, size_t size_class);
size_t EPTreeFooterOffset(uint32_t log2_size);
size_t NodeAllocatorHeaderOffset(uint32_t log2_size);

// A run of free blocks, in the quota's area blocks.
struct FreeRange {
  uint32_t start = 0;
  uint32_t count = 0;
  bool operator==(const FreeRange&) const = default;
};

// One FTree leaf entry: its start, length in blocks and size class.
struct Extent {
  uint32_t start = 0;
  uint32_t blocks = 0;                       // a whole number (1..16) of units of its class
  uint8_t size_class = 0;
  bool operator==(const Extent&) const = default;
  uint32_t Unit() const { return uint32_t{1} << kSizeClassShifts.at(size_class); }
  uint8_t LengthCode() const;                // blocks / unit - 1; throws when not encodable
};

// The extents that releasing the ranges one after another into empty trees
// makes: each range is cut into aligned whole units, the largest class first,
// and an extent that touches one of its own class is merged with it (or
// promoted a class up) as the allocator does. Ranges that overlap earlier ones
// are skipped. Result in ascending start order.
std::vector<Extent> SplitIntoExtents(const std::vector<FreeRange>& ranges);
// Extents in ascending start order, touching ones merged: the free ranges as
// the information tool lists them.
std::vector<FreeRange> MergeExtents(const std::vector<Extent>& extents);

// A device-block range [first, end) as the information tool prints a free range.
struct DeviceRange {
  uint32_t first = 0;
  uint32_t end = 0;
  bool operator==(const DeviceRange&) const = default;
};
std::vector<DeviceRange> ToDeviceRanges(const AreaInfo& quota, const std::vector<FreeRange>& ranges);

// How the nodes of a tree block are filled and placed. Entries go into
// leaves left to right, leaf_fill each (the last leaf takes the rest), and
// the nodes of each level are grouped inner_fill at a time under one parent
// until one root is left: the shape of a tree built in bulk from sorted entries.
struct TreeShape {
  uint32_t leaf_fill = 0;                    // 0: 5 in FTree leaves, 4 in RTree leaves
  uint32_t inner_fill = 5;                   // children per inner node, 2..6
  // Node indexes in the order nodes are taken: the seven trees of an FTrees
  // block in class order, each its leaves left to right and then its inner
  // levels bottom up. Empty: 0, 1, 2, ... The free-run list is built from the
  // nodes left over, in ascending runs.
  std::vector<uint16_t> node_order{};
};

// Where the nodes of one tree of an encoded block lie (byte offsets).
struct TreeNodes {
  uint16_t height = 0;
  uint16_t root_offset = 0;                  // 0 for an empty tree
  uint16_t item_count = 0;
  std::vector<std::vector<uint16_t>> levels{};  // [0] the leaves, back() the root's level
};

// A tree block's plaintext (flags word and hash zero until it is written)
// with the map of its trees: seven for an FTrees block, one for an EPTree block.
struct EncodedTreeBlock {
  std::vector<uint8_t> bytes{};
  std::vector<TreeNodes> trees{};
  uint16_t nodes_in_use = 0;
};

// One RTree leaf entry of an EPTree block: a first covered block number and
// the FTrees block (level 1) or lower EPTree block (above) that covers it.
struct RTreeEntry {
  uint32_t key = 0;
  uint32_t value = 0;
  bool operator==(const RTreeEntry&) const = default;
};

// The allocator's counters at bytes 24..39 of the allocator block.
struct AllocatorHeader {
  uint32_t free_blocks = 0;
  uint32_t initialised = 1;
  uint32_t cache_first_block = 0;
  uint32_t cache_blocks_left = 0;
  bool operator==(const AllocatorHeader&) const = default;
};

// An FTrees block holding the extents: each goes, in the order given (no
// sorting, no check of ascending keys), into the tree of its size class.
// Throws std::invalid_argument when the nodes do not fit in the block.
EncodedTreeBlock EncodeFTreesBlock(uint32_t log2_size, const std::vector<Extent>& extents,
                                   const TreeShape& shape = {});
// An EPTree block of a level with its own area block number and its RTree
// holding the entries in the order given. With a header it is the allocator
// block (bytes 24..39 filled); without, those bytes stay zero.
EncodedTreeBlock EncodeEPTreeBlock(uint32_t log2_size, uint8_t level, uint32_t own_block,
                                   const std::vector<RTreeEntry>& entries,
                                   const TreeShape& shape = {},
                                   const std::optional<AllocatorHeader>& header = std::nullopt);
// The allocator block: EncodeEPTreeBlock with own block 1 and the header.
EncodedTreeBlock EncodeAllocatorBlock(uint32_t log2_size, const AllocatorHeader& header,
                                      uint8_t level, const std::vector<RTreeEntry>& root_entries,
                                      const TreeShape& shape = {});

// Node-level writers over a whole tree block (block.size() is the block size),
// for hostile trees: they write exactly what they are given, any offset, key
// or count, and leave the other bytes alone. Unused key slots are zeroed.
struct PTreeHeader {
  uint16_t height = 0;
  uint16_t root_offset = 0;
  uint16_t item_count = 0;
};
struct NodeAllocatorHeader {
  uint16_t first_free_run = 0;
  uint16_t nodes_in_use = 0;
  uint16_t node_area_offset = 0;
  uint16_t node_area_size = 0;
};
void PutFTreeLeaf(std::span<uint8_t> block, size_t node_offset, std::span<const uint32_t> keys,
                  std::span<const uint8_t> length_codes);  // up to 7 of each
void PutRTreeLeaf(std::span<uint8_t> block, size_t node_offset,
                  std::span<const RTreeEntry> entries);   // up to 4
void PutInnerNode(std::span<uint8_t> block, size_t node_offset, std::span<const uint32_t> keys,
                  std::span<const uint16_t> children);    // up to 5 keys, 6 children
void PutFreeRun(std::span<uint8_t> block, size_t node_offset, uint32_t next_run,
                uint16_t length);
void PutTreeHeader(std::span<uint8_t> block, size_t header_offset, const PTreeHeader& header);
void PutNodeAllocatorHeader(std::span<uint8_t> block, const NodeAllocatorHeader& header);
void PutEPTreeLevel(std::span<uint8_t> block, uint8_t level);
void PutEPTreeOwnBlock(std::span<uint8_t> block, uint32_t own_block);

// An FTrees block of the plan: the first block number it covers and, when
// set, the area block it is stored in.
struct FTreesBlockPlan {
  uint32_t key = 0;
  std::optional<uint32_t> area_block{};
};

// A quota's free-space allocator.
struct AllocatorPlan {
  // Free space: ranges cut into extents by SplitIntoExtents (ascending, not
  // overlapping, inside the quota, clear of blocks 0 to 2, of every block the
  // image builder reports used in image.contents, of the tree blocks and of
  // the metadata-block cache) ...
  std::vector<FreeRange> free_ranges{};
  // ... or, when free_ranges is empty, these extents as they are (each
  // aligned to its unit and 1..16 units long, not overlapping).
  std::vector<Extent> extents{};

  // Metadata-block cache [cache_first_block, + cache_blocks_left).
  uint32_t cache_first_block = 0;
  uint32_t cache_blocks_left = 0;
  // Default: the blocks of all extents plus the cache's blocks left.
  std::optional<uint32_t> free_blocks_count{};
  uint32_t initialised_word = 1;

  // FTrees blocks, by the first block number each covers (ascending; the
  // first key is normally 0). An extent goes into the block with the greatest
  // key not above its start, so a key range without extents makes an empty
  // block. Empty: blocks are cut from the extents in ascending order,
  // max_extents_per_ftrees_block each (0: all in one), keyed 0 for the first
  // and by their lowest start for the others.
  std::vector<FTreesBlockPlan> ftrees_blocks{};
  uint32_t max_extents_per_ftrees_block = 0;
  TreeShape ftree_shape{};

  // EPTree of 1, 2 or 3 levels over the FTrees blocks. Below the root, the
  // level-1 entries are cut into blocks of level1_entries_per_block entries and
  // the level-2 entries (one per level-1 block) into blocks of
  // level2_entries_per_block; each upper entry is keyed by the first key of
  // the block it names (0 for the first).
  uint32_t eptree_depth = 1;
  uint32_t level1_entries_per_block = 2;
  uint32_t level2_entries_per_block = 2;
  TreeShape rtree_shape{};

  // Area blocks of the FTrees blocks without an explicit block (but the first,
  // which defaults to 2), then of the level-1 and level-2 EPTree blocks, in
  // that order: first from tree_blocks as listed, then the lowest blocks from
  // first_tree_block up (default: where the image builder stopped placing the
  // quota's blocks, image.contents[q].next_free_block, else 6) that hold
  // nothing: no block the image uses, no free space, no cache block, not the
  // transactions region.
  std::vector<uint32_t> tree_blocks{};
  std::optional<uint32_t> first_tree_block{};
};

// One tree block as written: where it lies and the plaintext stored (hash set).
struct TreeBlockInfo {
  TreeBlockKind kind = TreeBlockKind::kFTrees;
  uint32_t level = 0;                        // EPTree level; 0 for an FTrees block
  uint32_t area_block = 0;
  uint32_t device_block = 0;
  uint32_t log2_size = 12;
  uint32_t iv_value = 0;
  EncodedTreeBlock encoded{};
};

struct FTreesBlockInfo {
  uint32_t key = 0;                          // its level-1 EPTree key
  std::vector<Extent> extents{};             // ascending start
  TreeBlockInfo block{};
};

struct WrittenAllocator {
  TreeBlockInfo allocator_block{};           // area block 1, the EPTree root
  std::vector<TreeBlockInfo> eptree_blocks{};  // below the root: level 1 in key order, then level 2
  std::vector<FTreesBlockInfo> ftrees_blocks{};  // in key order
  std::vector<RTreeEntry> level1_entries{};  // {key -> FTrees block}, in key order
  AllocatorHeader header{};
  std::vector<Extent> extents{};             // all, ascending start
  std::vector<FreeRange> free_ranges{};      // MergeExtents(extents)
};

// Writes the quota's allocator, EPTree and FTrees blocks into the image (run
// it after BuildImage, once per quota). Throws std::invalid_argument for a
// plan it cannot lay out: ranges unsorted, overlapping, outside the quota or
// on a used block, a tree block on another structure, more nodes than a block
// holds, a tree higher than the format allows, depth outside 1..3.
WrittenAllocator WriteAllocator(Image& image, const AreaInfo& quota, const AllocatorPlan& plan);

// Stores a changed plaintext of a written tree block, with its hash
// recomputed unless fix_hash is false.
void RewriteTreeBlock(Image& image, const TreeBlockInfo& block, std::vector<uint8_t> plaintext,
                      bool fix_hash = true);

// Fixtures.
// Free ranges whose split gives one extent of every size class, 0 to 6 in
// ascending start, from area block 2401 on (above the tree blocks a root
// quota takes past the transactions region); the quota needs 1 << 23 blocks.
std::vector<FreeRange> AllSizeClassesRanges();
// A volume (a sparse file) whose quotas image.quotas[0..2] are the 8 KiB root
// quota and two child quotas of 4 KiB and 8 KiB blocks: each child has
// quota_blocks blocks, and the root's first quota_blocks blocks lie below them.
VolumePlan FreespaceVolumePlan(uint32_t quota_blocks = 1u << 23);
// An allocator of ranges_count short ranges (from area block 4096 on, 256
// blocks apart, splitting into extents of classes 0 to 2) spread over FTrees
// blocks of at most extents_per_block extents under an EPTree of the given
// depth (1..3); the default makes 76 extents in 19 FTrees blocks.
AllocatorPlan SpreadAllocatorPlan(uint32_t depth, uint32_t ranges_count = 24,
                                  uint32_t extents_per_block = 4);

}  // namespace testimage
