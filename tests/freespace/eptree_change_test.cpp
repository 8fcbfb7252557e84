// Changes of the EPTree: insertion with the splitting of full blocks up to a new root level,
// the blocks those splits take, erasure, tree-block reservations and the folding back of an
// EPTree left with its first entry alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "freespace/eptree.h"
#include "freespace/free_blocks_allocator.h"
#include "freespace/size_class_tree.h"
#include "freespace_fixture.h"
#include "support/big_endian_bytes.h"
#include "support/freespace_builder.h"
#include "tree_checker.h"

namespace orvel {
namespace {

using freespace_test::AllocatorChecker;
using freespace_test::AllocatorImage;
using freespace_test::CheckedEntry;
using freespace_test::Quota;

constexpr uint32_t kCache = 100;

std::vector<CheckedEntry> Level1(FreeBlocksAllocator* allocator) {
  std::vector<CheckedEntry> entries;
  EPTree tree(allocator->block(), allocator);
  // The bound of 5000 ends a walk that goes in circles; the trees read here hold at most 414
  // entries.
  for (auto it = tree.begin(); it.HasEntry() && entries.size() < 5000; ++it) entries.push_back({it.key(), it.value()});
  return entries;
}

std::vector<CheckedEntry> Written(const AllocatorImage& fixture) {
  std::vector<CheckedEntry> entries;
  for (const auto& entry : fixture.written.level1_entries) entries.push_back({entry.key, entry.value});
  return entries;
}

void ExpectSound(FreeBlocksAllocator& allocator, bool ftrees = false) {
  for (const auto& problem : AllocatorChecker().Check(allocator, ftrees).problems) ADD_FAILURE() << problem;
}

// Level-1 entries {0 -> 2} and 411 more keyed 16, 32, ...: with leaves of four under inner nodes
// of six they take all 125 nodes of a 4 KiB block.
testimage::AllocatorPlan FullBlockOfEntries(uint32_t cache_blocks, uint32_t depth = 1) {
  testimage::AllocatorPlan plan;
  for (uint32_t i = 0; i < 412; ++i) plan.ftrees_blocks.push_back({.key = 16 * i});
  // 412 entries make 103 leaves, and above them 18, 3 and 1 inner nodes: 103 + 18 + 3 + 1 = 125.
  // No node is left for an entry that needs a new one.
  plan.rtree_shape = {.leaf_fill = 4, .inner_fill = 6};
  plan.cache_first_block = kCache;
  plan.cache_blocks_left = cache_blocks;
  plan.eptree_depth = depth;
  // With depth 1 the root itself holds the 412 entries. With depth 2 they fill one level-1 block,
  // and one entry more starts a second.
  plan.level1_entries_per_block = 412;
  return plan;
}

TEST(EPTreeInsert, EntryGoesIntoARootWithRoomAndNothingElseChanges) {
  testimage::AllocatorPlan plan;
  plan.ftrees_blocks = {{.key = 0}, {.key = 1000}};
  plan.cache_first_block = kCache;
  plan.cache_blocks_left = 2;
  AllocatorImage fixture(Quota::kChild4K, plan);
  auto* allocator = fixture.Open(true);
  ASSERT_TRUE(EPTree(allocator->block(), allocator).insert({5000, 77}));
  auto expected = Written(fixture);
  expected.push_back({5000, 77});
  EXPECT_EQ(Level1(allocator), expected);
  EXPECT_EQ(allocator->Header().metadata_cache_blocks_left.get(), 2u);
  EXPECT_TRUE(allocator->TreeBlockReservations().empty());
  ExpectSound(*allocator);

  // A present key keeps its value, and nothing is written.
  const std::vector<uint8_t> before(allocator->block()->Data().begin(), allocator->block()->Data().end());
  EXPECT_FALSE(EPTree(allocator->block(), allocator).insert({1000, 9}));
  EXPECT_TRUE(std::equal(before.begin(), before.end(), allocator->block()->Data().begin()));
}

TEST(EPTreeInsert, FullRootSplitsIntoTwoBlocksUpperFirstAndGainsALevel) {
  AllocatorImage fixture(Quota::kChild4K, FullBlockOfEntries(5));
  auto* allocator = fixture.Open(true);
  // The first 24 bytes of the block must outlast the rebuilding of the tree. The cache fields and
  // the free count, which do change, lie outside them.
  const std::vector<uint8_t> header(allocator->block()->Data().begin(), allocator->block()->Data().begin() + 24);
  const uint32_t free_blocks = allocator->Header().free_blocks_count.get();
  ASSERT_TRUE(EPTree(allocator->block(), allocator).insert({9000, 7}));

  RTree root(allocator->block());
  EXPECT_EQ(root.Level(), 2);
  EXPECT_EQ(root.OwnBlockNumber(), 1u);
  // The middle entry, at index 206, starts the upper half, so the split key is 16 * 206 = 3296.
  const uint32_t split_key = 16 * (412 / 2);
  std::vector<RTreeEntry> root_entries;
  for (auto it = root.begin(); it.HasEntry(); ++it) root_entries.push_back({it.key(), it.value()});
  // Block 1 must stay the root, so both halves move to new blocks. The upper half takes the first
  // cache block, 100, and the lower half the second, 101.
  EXPECT_EQ(root_entries, (std::vector<RTreeEntry>{{0, kCache + 1}, {split_key, kCache}}));
  RTree lower(allocator->LoadMetadataBlock(kCache + 1, false));
  RTree upper(allocator->LoadMetadataBlock(kCache, false));
  EXPECT_EQ(lower.GetHeader().items_count.get(), 206);
  // Key 9000 is above the last old key, 16 * 411 = 6576, so the new entry joins the 206 of the
  // upper half.
  EXPECT_EQ(upper.GetHeader().items_count.get(), 207);
  EXPECT_EQ(lower.Level(), 1);
  EXPECT_EQ(upper.OwnBlockNumber(), kCache);

  auto expected = Written(fixture);
  expected.push_back({9000, 7});
  EXPECT_EQ(Level1(allocator), expected);
  EXPECT_TRUE(std::equal(header.begin(), header.end(), allocator->block()->Data().begin()));
  EXPECT_EQ(allocator->Header().metadata_cache_first_block.get(), kCache + 2);
  // Cache blocks count as free until they are used, so taking two lowers the count by two although
  // no extent changes.
  EXPECT_EQ(allocator->Header().free_blocks_count.get(), free_blocks - 2);
  ExpectSound(*allocator);
}

TEST(EPTreeInsert, FullLevelOneBlockBelowARootWithRoomTakesOneBlock) {
  auto plan = FullBlockOfEntries(5, 2);
  plan.ftrees_blocks.push_back({.key = 16 * 412});  // a second level-1 block of one entry
  AllocatorImage fixture(Quota::kChild4K, plan);
  auto* allocator = fixture.Open(true);
  const uint32_t full = fixture.written.eptree_blocks[0].area_block;
  const uint32_t second = fixture.written.eptree_blocks[1].area_block;
  // Key 8 falls between 0 and 16 in the full block. A block below the root can keep its lower half
  // in place, so the split takes one new block for the upper half and adds one entry, 16 * 206, to
  // the root.
  ASSERT_TRUE(EPTree(allocator->block(), allocator).insert({8, 3}));

  RTree root(allocator->block());
  std::vector<RTreeEntry> root_entries;
  for (auto it = root.begin(); it.HasEntry(); ++it) root_entries.push_back({it.key(), it.value()});
  EXPECT_EQ(root_entries, (std::vector<RTreeEntry>{{0, full}, {16 * 206, kCache}, {16 * 412, second}}));
  auto expected = Written(fixture);
  expected.insert(expected.begin() + 1, CheckedEntry{8, 3});
  EXPECT_EQ(Level1(allocator), expected);
  EXPECT_EQ(allocator->Header().metadata_cache_first_block.get(), kCache + 1);
  ExpectSound(*allocator);
}

// Blocks whose leaves are full and whose node allocators say no node is free.
void ClaimEveryNode(AllocatorImage& fixture, const testimage::TreeBlockInfo& block) {
  fixture.Rewrite(block, [](std::vector<uint8_t>& bytes) {
    const uint16_t nodes = static_cast<uint16_t>((bytes.size() - 72) / 32);
    // A first free run of 125 points past the last node, 124, so there is no run to take from. The
    // tree keeps its few nodes, and the block counts as full without hundreds of entries.
    testimage::PutNodeAllocatorHeader(bytes, {.first_free_run = nodes,
                                              .nodes_in_use = nodes,
                                              .node_area_offset = 40,
                                              .node_area_size = static_cast<uint16_t>(bytes.size() - 72)});
  });
}

testimage::AllocatorPlan FullLeaves(uint32_t depth, uint32_t cache_blocks) {
  testimage::AllocatorPlan plan;
  // Each block holds four entries in one full leaf: 16 entries need 4 level-1 blocks under the
  // root, and 64 need 16 level-1 and 4 level-2 blocks.
  const uint32_t count = depth == 2 ? 16 : 64;
  for (uint32_t i = 0; i < count; ++i) plan.ftrees_blocks.push_back({.key = 100 * i});
  plan.rtree_shape = {.leaf_fill = 4};
  plan.eptree_depth = depth;
  plan.level1_entries_per_block = 4;
  plan.level2_entries_per_block = 4;
  plan.cache_first_block = kCache;
  plan.cache_blocks_left = cache_blocks;
  return plan;
}

TEST(EPTreeInsert, FullLevelOneBlockAndFullRootMakeAThirdLevel) {
  AllocatorImage fixture(Quota::kChild4K, FullLeaves(2, 5));
  // A full leaf alone could still divide inside its block. With no free node the block itself has
  // to split, and that now holds for both the root and the first level-1 block.
  ClaimEveryNode(fixture, fixture.written.allocator_block);
  ClaimEveryNode(fixture, fixture.written.eptree_blocks[0]);
  auto* allocator = fixture.Open(true);
  // Key 150 belongs to the first block, with 0, 100, 200 and 300. Its split needs a new entry in
  // the root, which is full too, so the root splits in turn.
  ASSERT_TRUE(EPTree(allocator->block(), allocator).insert({150, 1}));

  RTree root(allocator->block());
  EXPECT_EQ(root.Level(), 3);
  std::vector<RTreeEntry> root_entries;
  for (auto it = root.begin(); it.HasEntry(); ++it) root_entries.push_back({it.key(), it.value()});
  // The level-1 block divided into kCache, then the root into kCache + 1 (upper) and + 2.
  ASSERT_EQ(root_entries.size(), 2u);
  EXPECT_EQ(root_entries[0], (RTreeEntry{0, kCache + 2}));
  EXPECT_EQ(root_entries[1].value, kCache + 1);
  EXPECT_EQ(RTree(allocator->LoadMetadataBlock(kCache + 2, false)).Level(), 2);
  EXPECT_EQ(RTree(allocator->LoadMetadataBlock(kCache, false)).Level(), 1);
  auto expected = Written(fixture);
  expected.insert(expected.begin() + 2, CheckedEntry{150, 1});
  EXPECT_EQ(Level1(allocator), expected);
}

TEST(EPTreeInsert, FullRootAtTheThirdLevelRefusesAndWritesNothing) {
  AllocatorImage fixture(Quota::kChild4K, FullLeaves(3, 5));
  ClaimEveryNode(fixture, fixture.written.allocator_block);
  // Each block is claimed full, so no level on the path can absorb the split. Four new blocks
  // would be needed and the cache has five, so the refusal comes from the depth: the root cannot
  // go above level 3.
  for (const auto& block : fixture.written.eptree_blocks) ClaimEveryNode(fixture, block);
  auto* allocator = fixture.Open(true);
  AllocatorChecker checker;
  checker.Check(*allocator, false);
  std::vector<uint8_t> before;
  checker.Snapshot(*allocator, before);
  EXPECT_FALSE(EPTree(allocator->block(), allocator).insert({150, 1}));
  std::vector<uint8_t> after;
  checker.Snapshot(*allocator, after);
  EXPECT_TRUE(after == before);
  EXPECT_EQ(Level1(allocator), Written(fixture));
}

TEST(EPTreeInsert, WithoutCacheBlocksTheSplitReservesFreeBlocksAndTakesThemOut) {
  auto plan = FullBlockOfEntries(0);
  plan.extents = {{.start = 8000, .blocks = 3, .size_class = 0}, {.start = 8008, .blocks = 8, .size_class = 1}};
  AllocatorImage fixture(Quota::kChild4K, plan);
  auto* allocator = fixture.Open(true);
  const uint32_t free_blocks = allocator->Header().free_blocks_count.get();
  ASSERT_TRUE(EPTree(allocator->block(), allocator).insert({9000, 7}));

  // Blocks from the front of the lowest extent of the lowest class: 8000 the upper half.
  std::vector<RTreeEntry> root_entries;
  RTree root(allocator->block());
  for (auto it = root.begin(); it.HasEntry(); ++it) root_entries.push_back({it.key(), it.value()});
  // The upper half is made first and gets 8000, the lower half 8001. Of the extent 8000 to 8002
  // one block remains, as the extents below show.
  EXPECT_EQ(root_entries, (std::vector<RTreeEntry>{{0, 8001}, {16 * 206, 8000}}));
  // The blocks were held as reservations during the split and have since left the free extents, so
  // no record may stay behind.
  EXPECT_TRUE(allocator->TreeBlockReservations().empty());
  EXPECT_EQ(allocator->Header().free_blocks_count.get(), free_blocks - 2);
  std::vector<FreeExtent> extents;
  for (auto it = FreeExtentsIterator::Begin(allocator); it.IsOnExtent(); ++it) extents.push_back(*it);
  EXPECT_EQ(extents, (std::vector<FreeExtent>{{8002, 1, 0}, {8008, 8, 1}}));
  ExpectSound(*allocator);
}

TEST(EPTreeInsert, WithoutAnyBlockForTheSplitRefusesAndWritesNothing) {
  // No cache blocks and no extents: the split has nowhere to get its two blocks, and that must be
  // noticed before the first write.
  AllocatorImage fixture(Quota::kChild4K, FullBlockOfEntries(0));
  auto* allocator = fixture.Open(true);
  AllocatorChecker checker;
  checker.Check(*allocator, false);
  std::vector<uint8_t> before;
  checker.Snapshot(*allocator, before);
  EXPECT_FALSE(EPTree(allocator->block(), allocator).insert({9000, 7}));
  std::vector<uint8_t> after;
  checker.Snapshot(*allocator, after);
  EXPECT_TRUE(after == before);
  EXPECT_TRUE(allocator->TreeBlockReservations().empty());
  EXPECT_FALSE(allocator->block()->IsDirty());
}

// An FTrees block division whose EPTree entry splits the full root: the one cache block goes to
// the FTrees block, and the root's two new blocks are reserved in the free space of the very
// block being divided, then taken out once the trees are consistent again.
TEST(EPTreeInsert, NestedDivisionsReserveEachBlockOnce) {
  auto plan = FullBlockOfEntries(1);
  plan.ftrees_blocks[1].key = 6000;  // block 2 covers [0, 6000)
  for (uint32_t i = 1; i < 412; ++i) plan.ftrees_blocks[i].key = 6000 + 16 * i;
  // 721 entries at seven to a leaf make 103 leaves, with 18, 3 and 1 inner nodes above: all 125
  // nodes of the first FTrees block. The extents lie below the second key, so they share that
  // block.
  for (uint32_t i = 0; i < 721; ++i) plan.extents.push_back({.start = 4000 + 2 * i, .blocks = 1, .size_class = 0});
  plan.ftree_shape = {.leaf_fill = 7, .inner_fill = 6};
  AllocatorImage fixture(Quota::kChild4K, plan);
  auto* allocator = fixture.Open(true);
  const uint32_t free_blocks = allocator->Header().free_blocks_count.get();
  // Block 5990 touches no free extent, the last being 5440, so it needs an entry of its own in the
  // full block and forces the division.
  ASSERT_TRUE(allocator->ReleaseBlocks({5990, 1}));

  AllocatorChecker checker;
  const auto state = checker.Check(*allocator);
  for (const auto& problem : state.problems) ADD_FAILURE() << problem;
  EXPECT_EQ(state.levels, 2u);
  EXPECT_EQ(state.cache_blocks_left, 0u);
  std::vector<uint32_t> trees = state.tree_blocks;
  std::sort(trees.begin(), trees.end());
  EXPECT_TRUE(std::binary_search(trees.begin(), trees.end(), 4000u));
  // 4000 and 4002 are the two lowest one-block extents; each gives its block to one half of the
  // root and vanishes from the free space.
  EXPECT_TRUE(std::binary_search(trees.begin(), trees.end(), 4002u));
  EXPECT_TRUE(std::binary_search(trees.begin(), trees.end(), kCache));
  EXPECT_EQ(state.extents.size(), 721u + 1 - 2);
  // One block was released, then one cache block and the two reserved blocks were taken.
  EXPECT_EQ(state.free_blocks_count, free_blocks + 1 - 1 - 2);
  EXPECT_TRUE(allocator->TreeBlockReservations().empty());
}

testimage::AllocatorPlan FourOneEntryBlocks() {
  testimage::AllocatorPlan plan;
  plan.ftrees_blocks = {{.key = 0}, {.key = 300}, {.key = 800}, {.key = 900}};
  plan.eptree_depth = 2;
  plan.level1_entries_per_block = 1;
  return plan;
}

TEST(EPTreeErase, OnlyEntryOfALowerBlockGivesTheBlockUpAndItsEntryAbove) {
  AllocatorImage fixture(Quota::kChild4K, FourOneEntryBlocks());
  auto* allocator = fixture.Open(true);
  std::vector<BlockRange> released;
  ASSERT_TRUE(EPTree(allocator->block(), allocator).EraseKey(800, released));
  // The emptied block is reported through released, and the root loses the entry that named it,
  // which leaves three of four.
  EXPECT_EQ(released, (std::vector<BlockRange>{{fixture.written.eptree_blocks[2].area_block, 1}}));
  auto expected = Written(fixture);
  expected.erase(expected.begin() + 2);
  EXPECT_EQ(Level1(allocator), expected);
  EXPECT_EQ(RTree(allocator->block()).GetHeader().items_count.get(), 3);

  const std::vector<uint8_t> before(allocator->block()->Data().begin(), allocator->block()->Data().end());
  EXPECT_FALSE(EPTree(allocator->block(), allocator).EraseKey(800, released));
  // 800 is gone by now and 850 was never there. Both answers are false, with nothing written and
  // nothing added to released.
  EXPECT_FALSE(EPTree(allocator->block(), allocator).EraseKey(850, released));
  EXPECT_TRUE(std::equal(before.begin(), before.end(), allocator->block()->Data().begin()));
  EXPECT_EQ(released.size(), 1u);
}

TEST(EPTreeErase, LastEntryLeavesAnEmptyRootOfOneLevel) {
  testimage::AllocatorPlan plan;
  plan.eptree_depth = 2;
  AllocatorImage fixture(Quota::kChild4K, plan);
  auto* allocator = fixture.Open(true);
  std::vector<BlockRange> released;
  ASSERT_TRUE(EPTree(allocator->block(), allocator).EraseKey(0, released));
  EXPECT_EQ(released, (std::vector<BlockRange>{{fixture.written.eptree_blocks[0].area_block, 1}}));
  RTree root(allocator->block());
  // The level has to drop to 1 as well, since a root of level 2 without entries is refused when
  // the allocator is opened.
  EXPECT_EQ(root.Level(), 1);
  EXPECT_EQ(root.GetHeader().items_count.get(), 0);
  EXPECT_EQ(root.GetHeader().height.get(), 0);
}

struct MaintainCase {
  const char* name;
  testimage::AllocatorPlan plan;
  // When false, the root must stay byte for byte the same, and blocks_given_back is not looked at.
  bool folds;
  uint32_t blocks_given_back;
};

class MaintainEPTree : public ::testing::TestWithParam<MaintainCase> {};

TEST_P(MaintainEPTree, FoldsAnEPTreeWhoseOnlyEntryIsTheFirstBlockBackIntoTheRoot) {
  const auto& c = GetParam();
  AllocatorImage fixture(Quota::kChild4K, c.plan);
  auto* allocator = fixture.Open(true);
  const std::vector<uint8_t> before(allocator->block()->Data().begin(), allocator->block()->Data().end());
  const uint32_t free_blocks = allocator->Header().free_blocks_count.get();
  // Having nothing to fold is no failure: the answer is true in both cases.
  ASSERT_TRUE(allocator->MaintainEPTree());

  if (!c.folds) {
    EXPECT_TRUE(std::equal(before.begin(), before.end(), allocator->block()->Data().begin()));
    return;
  }
  RTree root(allocator->block());
  EXPECT_EQ(root.Level(), 1);
  EXPECT_EQ(root.GetHeader().height.get(), 0);
  EXPECT_EQ(root.OwnBlockNumber(), 1u);
  EXPECT_EQ(Level1(allocator), (std::vector<CheckedEntry>{{0, 2}}));
  EXPECT_TRUE(std::equal(before.begin(), before.begin() + 24, allocator->block()->Data().begin()));
  EXPECT_EQ(allocator->Header().free_blocks_count.get(), free_blocks + c.blocks_given_back);
  // Each former lower block must itself be free again, not just be added to the count.
  for (const auto& block : fixture.written.eptree_blocks) EXPECT_TRUE(allocator->IsRangeFree({block.area_block, 1}));
  ExpectSound(*allocator, true);
}

testimage::AllocatorPlan Levels(uint32_t depth, std::vector<testimage::FTreesBlockPlan> blocks = {{.key = 0}}) {
  testimage::AllocatorPlan plan;
  plan.ftrees_blocks = std::move(blocks);
  plan.eptree_depth = depth;
  plan.level1_entries_per_block = 2;
  return plan;
}

// Folding needs the entry {0 -> 2} to be alone. A second key, 500, prevents it, and so does a
// first entry that names block 20 instead of 2. A tree of two levels gives back one lower block, a
// tree of three levels two.
INSTANTIATE_TEST_SUITE_P(
    Cases, MaintainEPTree,
    ::testing::Values(MaintainCase{"OneLevel", Levels(1, {{.key = 0}, {.key = 500}}), false, 0},
                      MaintainCase{"TwoLevels", Levels(2), true, 1}, MaintainCase{"ThreeLevels", Levels(3), true, 2},
                      MaintainCase{"TwoLevelsOverAnotherBlock", Levels(2, {{.key = 0, .area_block = 20}}), false, 0},
                      MaintainCase{"TwoLevelsTwoEntries", Levels(2, {{.key = 0}, {.key = 500}}), false, 0}),
    [](const auto& param) { return std::string(param.param.name); });

// A one-level root of height 1 whose one child holds {0 -> 2}.
TEST(MaintainEPTreeRoot, RootOfHeightOneBecomesOneLeafAndGivesNothingBack) {
  AllocatorImage fixture(Quota::kChild4K, {});
  const auto& root = fixture.written.allocator_block;
  fixture.Rewrite(root, [&](std::vector<uint8_t>& bytes) {
    const uint16_t leaf = root.encoded.trees[0].root_offset;
    const uint16_t inner = static_cast<uint16_t>(leaf + 32);
    // An inner node has one key fewer than children, so a single child goes with no key. The leaf
    // stays node 0 and the inner node becomes node 1.
    testimage::PutInnerNode(bytes, inner, std::vector<uint32_t>{}, std::vector<uint16_t>{leaf});
    testimage::PutTreeHeader(bytes, testimage::EPTreeFooterOffset(12), {.height = 1, .root_offset = inner, .item_count = 1});
    const uint16_t nodes = 125;
    // Nodes 2 to 124 become the one free run: 123 nodes, with 125 as the end of the list. The run
    // and the header below must agree with the two nodes the tree now uses.
    testimage::PutFreeRun(bytes, inner + 32, nodes, nodes - 2);
    testimage::PutNodeAllocatorHeader(bytes, {.first_free_run = 2, .nodes_in_use = 2, .node_area_offset = 40, .node_area_size = 4024});
  });
  auto* allocator = fixture.Open(true);
  const uint32_t free_blocks = allocator->Header().free_blocks_count.get();
  ASSERT_TRUE(allocator->MaintainEPTree());
  EXPECT_EQ(RTree(allocator->block()).GetHeader().height.get(), 0);
  EXPECT_EQ(Level1(allocator), (std::vector<CheckedEntry>{{0, 2}}));
  // A root of level 1 has no tree blocks below it, so shrinking its tree frees a node but no
  // block.
  EXPECT_EQ(allocator->Header().free_blocks_count.get(), free_blocks);
  ExpectSound(*allocator, true);
}

TEST(AllocTreeBlock, HandsOutTheBlocksOfAnExtentOneByOneThenMovesOn) {
  testimage::AllocatorPlan plan;
  plan.extents = {{.start = 5000, .blocks = 1, .size_class = 0},
                  {.start = 5002, .blocks = 2, .size_class = 0},
                  {.start = 5008, .blocks = 8, .size_class = 1}};
  AllocatorImage fixture(Quota::kChild4K, plan);
  auto* allocator = fixture.Open(true);
  std::vector<TreeBlockReservation> reservations;
  std::vector<uint32_t> blocks;
  for (int i = 0; i < 5; ++i) blocks.push_back(allocator->AllocTreeBlock(1, reservations));
  // Lowest class first, then lowest start: 5000 uses up its extent, 5002 and 5003 the next, and
  // 5008 opens the class-1 extent.
  EXPECT_EQ(blocks, (std::vector<uint32_t>{5000, 5002, 5003, 5008, 5009}));
  // Each extent has one record, which grows with the blocks taken from its front, as {5002, 2, 0}
  // does for 5002 and 5003.
  EXPECT_EQ(reservations, (std::vector<TreeBlockReservation>{{5000, 1, 0}, {5002, 2, 0}, {5008, 2, 1}}));
  EXPECT_FALSE(allocator->block()->IsDirty());
}

// A free extent that a merge made start below a reservation: its reserved blocks are passed over.
TEST(AllocTreeBlock, PassesOverReservedBlocksInsideAnExtent) {
  testimage::AllocatorPlan plan;
  plan.extents = {{.start = 5000, .blocks = 6, .size_class = 0}};
  AllocatorImage fixture(Quota::kChild4K, plan);
  auto* allocator = fixture.Open(true);
  // 5000 is held by a record that begins below the extent, 5003 by one inside it.
  std::vector<TreeBlockReservation> reservations{{4999, 2, 0}, {5003, 1, 0}};
  std::vector<uint32_t> blocks;
  for (int i = 0; i < 4; ++i) blocks.push_back(allocator->AllocTreeBlock(1, reservations));
  // {4999, 2, 0} covers 4999 and 5000, so of the six blocks 5000 to 5005 four are open, and 5003
  // is stepped over.
  EXPECT_EQ(blocks, (std::vector<uint32_t>{5001, 5002, 5004, 5005}));
  const auto unchanged = reservations;
  // All six blocks are held now. 0 can stand for no block because block 0 is a quota's header
  // block, which is not handed out.
  EXPECT_EQ(allocator->AllocTreeBlock(1, reservations), 0u);
  EXPECT_EQ(reservations, unchanged);
}

}  // namespace
}  // namespace orvel
