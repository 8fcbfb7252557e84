/*
 * Builds free-space tree blocks and whole allocators, then reads them back with a parser that
 * takes only the byte getters from support code, so an encoding mistake can't hide behind a
 * matching decoding mistake. WalkTree gathers leaves in key order, and ReadFTreesBlock and
 * ReadRTree turn those into extents and entries, each also passing its node count to
 * CheckNodeRuns. For an image, CollectLevel1 descends from area block 1 to the level-1 entries,
 * whose values name the FTrees blocks to read. The tests go from single blocks through range
 * splitting to written images and refused plans.
 */
#include "support/freespace_builder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "support/big_endian_bytes.h"
#include "support/temp_dir.h"

namespace testimage {
namespace {

// Copies the bytes out so that a failed comparison prints both sides. The caller must keep offset
// + length within the block, as nothing here checks it.
std::vector<uint8_t> Bytes(const std::vector<uint8_t>& block, size_t offset, size_t length) {
  return std::vector<uint8_t>(block.begin() + static_cast<std::ptrdiff_t>(offset),
                              block.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

bool AllZero(const std::vector<uint8_t>& block, size_t offset, size_t length) {
  const std::vector<uint8_t> part = Bytes(block, offset, length);
  return std::all_of(part.begin(), part.end(), [](uint8_t b) { return b == 0; });
}

// --- An independent reader of tree blocks, written from the format alone. ---

struct Walk {
  // Byte offsets of the leaves from left to right, which is key order, because WalkTree visits
  // children in order.
  std::vector<uint16_t> leaves;
  // Counts interior nodes as well as leaves, to be compared with the in-use count in the block.
  size_t nodes = 0;
};

// Every offset must name a 32-byte node of [area_begin, area_end).
void WalkTree(const std::vector<uint8_t>& block, size_t area_begin, size_t area_end, uint16_t node,
              uint16_t height, Walk& walk) {
  // An ASSERT returns from the current call only, so the walk goes on with the siblings of a bad
  // node. It also needs a void function, which is why the result goes out through walk.
  ASSERT_GE(node, area_begin);
  ASSERT_LE(node + 32u, area_end);
  ASSERT_EQ((node - area_begin) % 32, 0u);
  ++walk.nodes;
  if (height == 0) {
    walk.leaves.push_back(node);
    return;
  }
  // An interior node holds up to five keys in bytes 0 to 19 and up to six child offsets in bytes
  // 20 to 31. The children number one more than the keys, and a zero key ends the list: keys 96,
  // 176, 0 mean three children.
  size_t children = 1;
  while (children < 6 && GetBe32(block, node + 4 * (children - 1)) != 0) ++children;
  for (size_t i = 0; i < children; ++i) {
    WalkTree(block, area_begin, area_end, GetBe16(block, node + 20 + 2 * i), height - 1, walk);
  }
}

// Counts keys up to the first zero. The first slot is taken as used without a look, since key 0 is
// valid there and a leaf that was reached holds at least one entry.
size_t LeafCount(const std::vector<uint8_t>& block, uint16_t leaf, size_t capacity) {
  size_t count = 1;
  while (count < capacity && GetBe32(block, leaf + 4 * count) != 0) ++count;
  return count;
}

// The run list must ascend, stay inside the node area and, with the nodes
// in use, account for every node.
void CheckNodeRuns(const std::vector<uint8_t>& block, size_t area_begin, size_t nodes_reached) {
  const size_t s = block.size();
  const uint32_t area_offset = GetBe16(block, s - 4);
  // The division drops a remainder too small for a node: 4024 bytes give 125 nodes and leave 24
  // bytes over.
  const uint32_t node_count = GetBe16(block, s - 2) / 32;
  ASSERT_EQ(area_offset, area_begin);
  EXPECT_EQ(GetBe16(block, s - 6), nodes_reached);
  size_t free_nodes = 0;
  // The list is linked by node index, not byte offset. A free run keeps its record in its own
  // first node: a zero word, the index of the next run, then the run's length in nodes.
  uint32_t run = GetBe16(block, s - 8);
  uint32_t end_of_previous = 0;
  while (run < node_count) {
    // Besides checking the order, this makes the loop end, as the index must grow with each round.
    ASSERT_GE(run, end_of_previous);
    const size_t record = area_offset + 32 * run;
    EXPECT_EQ(GetBe32(block, record), 0u);
    const uint32_t length = GetBe16(block, record + 8);
    ASSERT_GE(length, 1u);
    ASSERT_LE(run + length, node_count);
    free_nodes += length;
    // A run at 0 of length 2 puts the next one at 3 or later; a run at 2 would have to be part of
    // the first.
    end_of_previous = run + length + 1;  // runs never touch
    run = GetBe32(block, record + 4);
  }
  // The last record points at node_count itself. The loop stops on anything that large, so the
  // exact value is checked here.
  EXPECT_EQ(run, node_count);
  EXPECT_EQ(free_nodes + nodes_reached, node_count);
}

// Base-2 logarithm of the unit of each size class, in blocks: class 0 counts single blocks, class
// 1 counts 8 and class 6 counts 1 << 22.
constexpr uint32_t kShifts[] = {0, 3, 6, 10, 14, 18, 22};

// The extents of an FTrees block, merged over its seven trees by start.
std::vector<Extent> ReadFTreesBlock(const std::vector<uint8_t>& block) {
  const size_t s = block.size();
  std::vector<Extent> extents;
  size_t nodes = 0;
  for (uint8_t c = 0; c < 7; ++c) {
    // Seven 8-byte tree headers start 64 bytes before the end, with the height at +0, the root
    // offset at +4 and the item count at +6. The last 8 bytes belong to the node allocator.
    const size_t header = s - 64 + 8 * c;
    const uint16_t items = GetBe16(block, header + 6);
    // An empty tree has no root node, so its root offset must not be followed.
    if (items == 0) continue;
    Walk walk;
    WalkTree(block, 32, s - 64, GetBe16(block, header + 4), GetBe16(block, header), walk);
    nodes += walk.nodes;
    size_t seen = 0;
    // Starts again for each class: keys ascend across the leaves of one tree, while the trees of
    // different classes interleave.
    uint32_t previous = 0;
    for (uint16_t leaf : walk.leaves) {
      // The last word of a leaf holds one 4-bit length code per key, lowest nibble first. A code
      // is the length in units less one, so code 6 in class 1 is (6 + 1) << 3 = 56 blocks.
      const uint32_t lengths = GetBe32(block, leaf + 28);
      for (size_t i = 0; i < LeafCount(block, leaf, 7); ++i, ++seen) {
        const uint32_t start = GetBe32(block, leaf + 4 * i);
        EXPECT_TRUE(seen == 0 || start > previous) << "class " << int{c} << " keys ascend";
        previous = start;
        extents.push_back(Extent{start, (((lengths >> (4 * i)) & 15) + 1) << kShifts[c], c});
      }
    }
    EXPECT_EQ(seen, items) << "class " << int{c};
  }
  // All seven trees draw nodes from one area, so the run list can only be checked against their
  // sum.
  CheckNodeRuns(block, 32, nodes);
  std::sort(extents.begin(), extents.end(),
            [](const Extent& x, const Extent& y) { return x.start < y.start; });
  return extents;
}

std::vector<RTreeEntry> ReadRTree(const std::vector<uint8_t>& block) {
  const size_t s = block.size();
  std::vector<RTreeEntry> entries;
  const uint16_t items = GetBe16(block, s - 32 + 6);
  if (items == 0) {
    CheckNodeRuns(block, 40, 0);
    return entries;
  }
  Walk walk;
  // The area ends 24 bytes before the tree header because those bytes are the remainder that holds
  // no whole node. The node area starts at 40 rather than 32, leaving bytes 24 to 39 for the
  // allocator header.
  WalkTree(block, 40, s - 32 - 24, GetBe16(block, s - 32 + 4), GetBe16(block, s - 32), walk);
  for (uint16_t leaf : walk.leaves) {
    for (size_t i = 0; i < LeafCount(block, leaf, 4); ++i) {
      // A leaf here has four keys in its first 16 bytes and the four matching values in the rest.
      entries.push_back(RTreeEntry{GetBe32(block, leaf + 4 * i), GetBe32(block, leaf + 16 + 4 * i)});
    }
  }
  EXPECT_EQ(entries.size(), items);
  CheckNodeRuns(block, 40, walk.nodes);
  return entries;
}

// Loads a tree block as the volume would and checks its hash and that it
// names itself where it lies.
std::vector<uint8_t> LoadTreeBlock(const Image& image, const AreaInfo& quota, uint32_t area_block) {
  std::vector<uint8_t> block = image.ReadAreaBlock(quota, area_block, quota.log2_block_size);
  // An EXPECT, as the function returns a value; a block with a bad hash is still handed on and
  // parsed.
  EXPECT_TRUE(MetadataHashValid(block)) << "area block " << area_block;
  return block;
}

// Walks the EPTree from the allocator block down to its level-1 entries. The
// keys of a block lie in [low, high) of the entry naming it.
void CollectLevel1(const Image& image, const AreaInfo& quota, uint32_t area_block,
                   uint8_t expected_level, uint64_t low, uint64_t high,
                   std::vector<RTreeEntry>& level1, size_t& blocks) {
  const std::vector<uint8_t> block = LoadTreeBlock(image, quota, area_block);
  // The last 32 bytes are the tree header, then the block's own number at +8, its level at +12,
  // eleven zero bytes, and the node allocator header at +24.
  const size_t footer = block.size() - 32;
  // Stops here on a wrong level, so the recursion never goes deeper than the expected depth.
  ASSERT_EQ(block[footer + 12], expected_level);
  EXPECT_EQ(GetBe32(block, footer + 8), area_block);
  EXPECT_TRUE(AllZero(block, footer + 13, 11));
  // Area block 1 is the allocator block and carries its header in these bytes; other tree blocks
  // leave them zero.
  if (area_block != 1) {
    EXPECT_TRUE(AllZero(block, 24, 16));
  }
  ++blocks;
  const std::vector<RTreeEntry> entries = ReadRTree(block);
  EXPECT_FALSE(entries.empty());
  for (size_t i = 0; i < entries.size(); ++i) {
    // An entry covers the keys up to its right neighbour, and the last one up to the bound from
    // the parent. With keys 0, 5000 and 6000, the child of 5000 may hold keys in [5000, 6000).
    const uint64_t next = i + 1 < entries.size() ? entries[i + 1].key : high;
    EXPECT_GE(entries[i].key, low);
    EXPECT_LT(entries[i].key, next);
    if (expected_level == 1) {
      level1.push_back(entries[i]);
    } else {
      CollectLevel1(image, quota, entries[i].value, static_cast<uint8_t>(expected_level - 1),
                    entries[i].key, next, level1, blocks);
    }
  }
}

// --- Single blocks. ---

TEST(FreespaceBuilderBlocks, EmptyFTreesBlockIsTheFreshlyInitialisedOne) {
  struct Case {
    uint32_t log2_size;
    std::vector<uint8_t> allocator_header;
    uint8_t node_count;
  };
  const Case cases[] = {{12, {0, 0, 0, 0, 0x00, 0x20, 0x0F, 0xA0}, 0x7D},
                        {13, {0, 0, 0, 0, 0x00, 0x20, 0x1F, 0xA0}, 0xFD}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log2_size);
    const std::vector<uint8_t> block = EncodeFTreesBlock(c.log2_size, {}).bytes;
    const size_t s = size_t{1} << c.log2_size;
    ASSERT_EQ(block.size(), s);
    EXPECT_EQ(Bytes(block, s - 8, 8), c.allocator_header);
    // With no node in use, one run covers the area: its record at node 0 has next and length both
    // equal to the node count, 4000 / 32 = 125 = 0x7D for the 4 KiB block.
    EXPECT_EQ(Bytes(block, 32, 10),
              (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, c.node_count, 0, c.node_count}));
    EXPECT_TRUE(AllZero(block, s - 64, 56));
    EXPECT_TRUE(AllZero(block, 0, 32));
  }
}

TEST(FreespaceBuilderBlocks, EmptyEPTreeRootIsTheFreshlyInitialisedOne) {
  const std::vector<uint8_t> block = EncodeEPTreeBlock(12, 1, 1, {}).bytes;
  // First free run 0, no nodes in use, area offset 0x28 = 40 and area size 0xFB8 = 4024.
  EXPECT_EQ(Bytes(block, 4088, 8), (std::vector<uint8_t>{0, 0, 0, 0, 0x00, 0x28, 0x0F, 0xB8}));
  EXPECT_EQ(Bytes(block, 40, 10), (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0x7D, 0, 0x7D}));
  EXPECT_TRUE(AllZero(block, 4064, 8));
  EXPECT_EQ(Bytes(block, 4072, 5), (std::vector<uint8_t>{0, 0, 0, 1, 1}));
  EXPECT_TRUE(AllZero(block, 4077, 11));
  EXPECT_TRUE(AllZero(block, 0, 40));
}

TEST(FreespaceBuilderBlocks, AllocatorHeaderFillsBytes24To39) {
  const std::vector<uint8_t> block =
      EncodeAllocatorBlock(13, AllocatorHeader{0x11223344, 1, 0x2000, 0x1FF}, 2, {{0, 9}}).bytes;
  EXPECT_EQ(Bytes(block, 24, 16), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x44, 0, 0, 0, 1, 0, 0,
                                                         0x20, 0, 0, 0, 0x01, 0xFF}));
  EXPECT_EQ(block[8192 - 32 + 12], 2);
  EXPECT_EQ(ReadRTree(block), (std::vector<RTreeEntry>{{0, 9}}));
}

TEST(FreespaceBuilderBlocks, LengthCodesPackFromTheLowNibbleOfTheLastByte) {
  std::vector<uint8_t> block(4096, 0);
  const uint32_t keys[] = {8, 16, 24, 32};
  const uint8_t codes[] = {1, 10, 0, 15};
  PutFTreeLeaf(block, 32, keys, codes);
  // Codes 1, 10, 0 and 15 fill nibbles 0 to 3, giving 0xF0A1; the three unused slots add zeros
  // above.
  EXPECT_EQ(GetBe32(block, 32 + 28), 0x0000F0A1u);
  EXPECT_TRUE(AllZero(block, 32 + 16, 12));
}

// A bulk build of 12 entries: leaves of 5, 5 and 2 under one root whose keys
// are the first keys of the second and third leaves.
TEST(FreespaceBuilderBlocks, TwelveExtentsMakeThreeLeavesUnderOneRoot) {
  std::vector<Extent> extents;
  // Starts are 16 apart and lengths 8, so no two extents touch and the twelve stay separate.
  for (uint32_t i = 0; i < 12; ++i) extents.push_back(Extent{16 + 16 * i, 8, 1});
  const EncodedTreeBlock encoded = EncodeFTreesBlock(12, extents);
  const TreeNodes& tree = encoded.trees[1];
  EXPECT_EQ(tree.height, 1);
  EXPECT_EQ(tree.item_count, 12);
  EXPECT_EQ(encoded.nodes_in_use, 4);
  ASSERT_EQ(tree.levels.size(), 2u);
  EXPECT_EQ(tree.levels[0], (std::vector<uint16_t>{32, 64, 96}));
  EXPECT_EQ(tree.root_offset, 128);
  const std::vector<uint8_t>& block = encoded.bytes;
  // The second leaf begins with extent 5, which starts at 96, and the third with extent 10, which
  // starts at 176. The first leaf needs no key in the root.
  EXPECT_EQ(GetBe32(block, 128), 16u + 16 * 5);
  EXPECT_EQ(GetBe32(block, 128 + 4), 16u + 16 * 10);
  EXPECT_EQ(GetBe32(block, 128 + 8), 0u);
  EXPECT_EQ(LeafCount(block, 96, 7), 2u);
  EXPECT_EQ(GetBe16(block, 4096 - 8), 4);  // the free run starts after the four nodes
  EXPECT_EQ(ReadFTreesBlock(block), extents);
}

TEST(FreespaceBuilderBlocks, NodeOrderLeavesTheOtherNodesAsAscendingRuns) {
  TreeShape shape;
  // One entry per leaf makes two extents need two leaves and a root, three nodes in all. They take
  // indices 5, 2 and 9 in that order, leaves first.
  shape.leaf_fill = 1;
  shape.node_order = {5, 2, 9};
  const EncodedTreeBlock encoded =
      EncodeFTreesBlock(12, {Extent{64, 1, 0}, Extent{80, 1, 0}}, shape);
  EXPECT_EQ(encoded.trees[0].levels[0], (std::vector<uint16_t>{32 + 5 * 32, 32 + 2 * 32}));
  EXPECT_EQ(encoded.trees[0].root_offset, 32 + 9 * 32);
  const std::vector<uint8_t>& block = encoded.bytes;
  // Node 0 is free, so the list starts there even though nodes were taken further on.
  EXPECT_EQ(GetBe16(block, 4096 - 8), 0);
  // Runs [0, 2), [3, 5), [6, 9), [10, 125), each record {0, next, length}.
  const std::pair<uint32_t, uint32_t> runs[] = {{0, 3}, {3, 6}, {6, 10}, {10, 125}};
  const uint16_t lengths[] = {2, 2, 3, 115};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(GetBe32(block, 32 + 32 * runs[i].first + 4), runs[i].second);
    EXPECT_EQ(GetBe16(block, 32 + 32 * runs[i].first + 8), lengths[i]);
  }
  EXPECT_EQ(ReadFTreesBlock(block), (std::vector<Extent>{{64, 1, 0}, {80, 1, 0}}));
}

// --- Extents from free ranges. ---

TEST(FreespaceBuilderSplit, RangesSplitAsTheAllocatorFreesThem) {
  struct Case {
    const char* name;
    std::vector<FreeRange> ranges;
    std::vector<Extent> extents;
  };
  // A class's limit is the unit of the next class. {5, 16} covers 5 to 20: 5 to 7 and 16 to 20
  // hold no aligned unit of 8 and fall to class 0. For {9, 70}, the class 1 pieces 16 to 63 and 64
  // to 71 meet at 64, a multiple of the limit, yet merge because 56 is below 64. {8, 56} and {64,
  // 8} would reach 64 and so stay apart.
  const Case cases[] = {
      {"one unit of class 1", {{8, 8}}, {{8, 8, 1}}},
      {"unaligned ends go down a class", {{5, 16}}, {{5, 3, 0}, {8, 8, 1}, {16, 5, 0}}},
      {"a touching range inside the class limit merges", {{8, 8}, {16, 8}}, {{8, 16, 1}}},
      {"a merge reaching the class limit is promoted", {{8, 5}, {13, 3}}, {{8, 8, 1}}},
      {"a merge across a class-limit joint staying below the limit",
       {{56, 8}, {64, 8}},
       {{56, 16, 1}}},
      {"no merge across a class-limit joint that would reach the limit",
       {{8, 56}, {64, 8}},
       {{8, 56, 1}, {64, 8, 1}}},
      {"class 6 is cut at multiples of 16 units",
       {{1u << 26, (1u << 26) + (1u << 22)}},
       {{1u << 26, 1u << 26, 6}, {1u << 27, 1u << 22, 6}}},
      {"pieces of one range merge across a joint the class limit allows",
       {{9, 70}},
       {{9, 7, 0}, {16, 56, 1}, {72, 7, 0}}},
      {"an overlapping range is skipped", {{8, 8}, {12, 8}}, {{8, 8, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SplitIntoExtents(c.ranges), c.extents);
  }
}

TEST(FreespaceBuilderSplit, AllSizeClassesRangesGiveOneExtentOfEachClass) {
  const std::vector<Extent> extents = SplitIntoExtents(AllSizeClassesRanges());
  ASSERT_EQ(extents.size(), kSizeClasses);
  for (size_t c = 0; c < kSizeClasses; ++c) {
    EXPECT_EQ(extents[c].size_class, c);
    EXPECT_EQ(extents[c].start % extents[c].Unit(), 0u);
  }
  // Merging undoes the split, which the image tests also rely on to compare with the planned
  // ranges.
  EXPECT_EQ(MergeExtents(extents), AllSizeClassesRanges());
}

TEST(FreespaceBuilderSplit, TouchingExtentsPrintAsOneDeviceRange) {
  const AreaInfo quota{.first_block = 0x1000, .log2_block_size = 13};
  // An 8 KiB area block spans two device blocks and range ends are exclusive: blocks 100 to 171
  // become offsets 200 to 344. In the second check, block 108 is missing, which keeps the ranges
  // apart.
  EXPECT_EQ(ToDeviceRanges(quota, MergeExtents({{100, 8, 1}, {108, 64, 2}})),
            (std::vector<DeviceRange>{{0x1000 + 200, 0x1000 + 344}}));
  EXPECT_EQ(ToDeviceRanges(quota, MergeExtents({{100, 8, 1}, {109, 1, 0}})),
            (std::vector<DeviceRange>{{0x1000 + 200, 0x1000 + 216}, {0x1000 + 218, 0x1000 + 220}}));
}

// --- Whole allocators in an image. ---

struct AllocatorCase {
  size_t quota;
  uint32_t depth;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// AllocatorCase.
void PrintTo(const AllocatorCase& c, std::ostream* out) {
  *out << "quota " << c.quota << ", depth " << c.depth;
}

class FreespaceBuilderAllocator : public ::testing::TestWithParam<AllocatorCase> {};

TEST_P(FreespaceBuilderAllocator, WrittenTreesReadBackAsThePlannedExtents) {
  const AllocatorCase& c = GetParam();
  TempDir dir;
  Image image = BuildImage(FreespaceVolumePlan(1u << 16), dir.path());
  const AreaInfo quota = image.quotas.at(c.quota);
  AllocatorPlan plan = SpreadAllocatorPlan(c.depth);
  plan.cache_first_block = 0x3000;
  plan.cache_blocks_left = 0x200;
  const WrittenAllocator written = WriteAllocator(image, quota, plan);
  ASSERT_EQ(written.ftrees_blocks.size(), 19u);

  const std::vector<uint8_t> root = LoadTreeBlock(image, quota, 1);
  // The header's free count includes the blocks left in the cache, on top of those the trees
  // record.
  uint64_t free_blocks = plan.cache_blocks_left;
  for (const Extent& extent : written.extents) free_blocks += extent.blocks;
  EXPECT_EQ(GetBe32(root, 24), free_blocks);
  EXPECT_EQ(GetBe32(root, 28), 1u);
  EXPECT_EQ(GetBe32(root, 32), 0x3000u);
  EXPECT_EQ(GetBe32(root, 36), 0x200u);

  std::vector<RTreeEntry> level1;
  size_t eptree_blocks = 0;
  // The upper bound is 1 << 32, one past the largest 32-bit key, hence the 64-bit bounds. At depth
  // 1 the allocator block itself holds the level-1 entries.
  CollectLevel1(image, quota, 1, static_cast<uint8_t>(c.depth), 0, uint64_t{1} << 32, level1,
                eptree_blocks);
  // The walk counts the allocator block, which written.eptree_blocks leaves out.
  EXPECT_EQ(eptree_blocks, 1 + written.eptree_blocks.size());
  EXPECT_EQ(level1, written.level1_entries);
  ASSERT_FALSE(level1.empty());
  EXPECT_EQ(level1[0], (RTreeEntry{0, 2}));

  std::vector<Extent> extents;
  for (size_t i = 0; i < level1.size(); ++i) {
    SCOPED_TRACE(i);
    const std::vector<Extent> in_block = ReadFTreesBlock(LoadTreeBlock(image, quota, level1[i].value));
    EXPECT_FALSE(in_block.empty());
    for (const Extent& extent : in_block) {
      // Only the start of an extent decides which FTrees block holds it, so only the start is
      // checked against the keys.
      EXPECT_GE(extent.start, level1[i].key);
      if (i + 1 < level1.size()) {
        EXPECT_LT(extent.start, level1[i + 1].key);
      }
    }
    extents.insert(extents.end(), in_block.begin(), in_block.end());
  }
  // Blocks are read in key order and each is sorted by start, so appending them gives one
  // ascending list without another sort.
  EXPECT_EQ(extents, written.extents);
  EXPECT_EQ(MergeExtents(extents), plan.free_ranges);
}

INSTANTIATE_TEST_SUITE_P(
    QuotasAndDepths, FreespaceBuilderAllocator,
    ::testing::Values(AllocatorCase{0, 1}, AllocatorCase{0, 3}, AllocatorCase{1, 1},
                      AllocatorCase{1, 2}, AllocatorCase{1, 3}, AllocatorCase{2, 2},
                      AllocatorCase{2, 3}),
    [](const ::testing::TestParamInfo<AllocatorCase>& param_info) {
      // GoogleTest accepts only letters, digits and underscores in these names, and they must be
      // unique within the suite.
      return "quota" + std::to_string(param_info.param.quota) + "_depth" +
             std::to_string(param_info.param.depth);
    });

TEST(FreespaceBuilderAllocatorShapes, AllSevenClassesShareTheFirstFTreesBlock) {
  TempDir dir;
  Image image = BuildImage(FreespaceVolumePlan(), dir.path());
  for (size_t q = 0; q < 3; ++q) {
    SCOPED_TRACE(q);
    const AreaInfo quota = image.quotas.at(q);
    const WrittenAllocator written =
        WriteAllocator(image, quota, AllocatorPlan{.free_ranges = AllSizeClassesRanges()});
    ASSERT_EQ(written.ftrees_blocks.size(), 1u);
    EXPECT_EQ(written.ftrees_blocks[0].block.area_block, 2u);
    const std::vector<Extent> extents = ReadFTreesBlock(LoadTreeBlock(image, quota, 2));
    ASSERT_EQ(extents.size(), kSizeClasses);
    for (size_t c = 0; c < kSizeClasses; ++c) EXPECT_EQ(extents[c].size_class, c);
  }
}

TEST(FreespaceBuilderAllocatorShapes, AKeyRangeWithoutExtentsMakesAnEmptyFTreesBlock) {
  TempDir dir;
  Image image = BuildImage(FreespaceVolumePlan(1u << 16), dir.path());
  const AreaInfo quota = image.quotas.at(1);
  AllocatorPlan plan;
  plan.free_ranges = {{100, 10}, {7000, 3}};
  // The middle key range, [5000, 6000), has no free blocks but still gets its block, 40. The
  // entries with nullopt leave the position to the builder.
  plan.ftrees_blocks = {{0, std::nullopt}, {5000, 40}, {6000, std::nullopt}};
  plan.eptree_depth = 2;
  plan.level1_entries_per_block = 1;
  const WrittenAllocator written = WriteAllocator(image, quota, plan);
  ASSERT_EQ(written.level1_entries.size(), 3u);
  const uint32_t third = written.level1_entries[2].value;
  EXPECT_EQ(written.level1_entries,
            (std::vector<RTreeEntry>{{0, 2}, {5000, 40}, {6000, third}}));
  EXPECT_TRUE(ReadFTreesBlock(LoadTreeBlock(image, quota, 40)).empty());
  EXPECT_EQ(ReadFTreesBlock(LoadTreeBlock(image, quota, third)),
            (std::vector<Extent>{{7000, 3, 0}}));
  // One level-1 block per entry, taken after the FTrees blocks.
  ASSERT_EQ(written.eptree_blocks.size(), 3u);
  std::vector<RTreeEntry> root_entries;
  for (size_t i = 0; i < 3; ++i) {
    // A root entry repeats the first key of the level-1 block it names, and these blocks lie
    // behind the last FTrees block.
    EXPECT_GT(written.eptree_blocks[i].area_block, third);
    root_entries.push_back({written.level1_entries[i].key, written.eptree_blocks[i].area_block});
  }
  root_entries[0].key = 0;
  EXPECT_EQ(ReadRTree(LoadTreeBlock(image, quota, 1)), root_entries);
}

TEST(FreespaceBuilderAllocatorShapes, TreeBlocksSkipTheCacheAndFreeSpace) {
  TempDir dir;
  Image image = BuildImage(FreespaceVolumePlan(1u << 16), dir.path());
  AllocatorPlan plan;
  // The cache covers blocks 6 to 2005 and the free range 2006 to 2015, so 2016 is the first block
  // beyond both.
  plan.cache_first_block = 6;
  plan.cache_blocks_left = 2000;
  plan.free_ranges = {{2006, 10}};
  plan.eptree_depth = 2;
  const WrittenAllocator written = WriteAllocator(image, image.quotas.at(2), plan);
  ASSERT_EQ(written.eptree_blocks.size(), 1u);
  EXPECT_GE(written.eptree_blocks[0].area_block, 2016u);
}

TEST(FreespaceBuilderAllocatorShapes, RefusesPlansItCannotLayOut) {
  TempDir dir;
  Image image = BuildImage(FreespaceVolumePlan(1u << 16), dir.path());
  struct Case {
    const char* name;
    size_t quota;
    std::function<void(AllocatorPlan&)> change;
  };
  // Each change breaks one rule. {65530, 7} ends at 65537, past 1 << 16; tree block 105 lies
  // within [100, 110), and the limit of one extent per block forces a second FTrees block to be
  // placed. The extent at 100 is no multiple of 8, the class 1 unit. The 700 one-block ranges lie
  // two apart, so none merge.
  const Case cases[] = {
      {"overlapping ranges", 1, [](AllocatorPlan& p) { p.free_ranges = {{100, 10}, {105, 10}}; }},
      {"a range on the allocator block", 1, [](AllocatorPlan& p) { p.free_ranges = {{1, 10}}; }},
      {"a range on the first FTrees block", 1, [](AllocatorPlan& p) { p.free_ranges = {{2, 1}}; }},
      {"a range beyond the quota", 1, [](AllocatorPlan& p) { p.free_ranges = {{65530, 7}}; }},
      {"a tree block in free space", 1,
       [](AllocatorPlan& p) {
         p.free_ranges = {{100, 10}, {200, 10}};
         p.max_extents_per_ftrees_block = 1;
         p.tree_blocks = {105};
       }},
      {"a tree block in the cache", 2,
       [](AllocatorPlan& p) {
         p.cache_first_block = 6;
         p.cache_blocks_left = 8;
         p.eptree_depth = 2;
         p.tree_blocks = {8};
       }},
      {"a root tree block in the transactions region", 0,
       [](AllocatorPlan& p) {
         p.tree_blocks = {6};
         p.eptree_depth = 2;
       }},
      {"an FTrees block on a directory block", 1,
       [](AllocatorPlan& p) { p.ftrees_blocks = {{0, 3}}; }},
      {"an EPTree of four levels", 1, [](AllocatorPlan& p) { p.eptree_depth = 4; }},
      {"an unaligned extent", 1, [](AllocatorPlan& p) { p.extents = {{100, 8, 1}}; }},
      {"more extents than one block holds", 1,
       [](AllocatorPlan& p) {
         for (uint32_t i = 0; i < 700; ++i) p.free_ranges.push_back({100 + 2 * i, 1});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The plan starts from its defaults for each case, so one change can't carry over into the
    // next; the image is shared.
    AllocatorPlan plan;
    c.change(plan);
    EXPECT_THROW(WriteAllocator(image, image.quotas.at(c.quota), plan), std::invalid_argument);
  }
}

}  // namespace
}  // namespace testimage
