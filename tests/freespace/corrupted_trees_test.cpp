// Tree blocks whose hash is valid but whose contents are not: each must end with
// kFreeBlocksAllocatorCorrupted, never with a read out of bounds or a walk without end.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "freespace/free_extents_iterator.h"
#include "freespace/ftree.h"
#include "freespace/tree_nodes_allocator.h"
#include "freespace_fixture.h"
#include "support/freespace_builder.h"

namespace orvel {
namespace {

using freespace_test::AllocatorImage;
using freespace_test::Quota;
using freespace_test::ThrownError;
using testimage::RTreeEntry;
using testimage::TreeBlockKind;

// FTrees blocks keyed 0, 5000, 6000 and 7000 under a two-level EPTree: level-1 blocks
// A = {0, 5000} and B = {6000, 7000}, root {0 -> A, 6000 -> B}. The class-0 tree of the first
// FTrees block has leaves 4000 4002 | 4004 4006 | 4008 4010 | 4012 4014 under two inner
// nodes and a root: nodes 0-6; its class-1 tree takes nodes 7-9, the free run starts at 10.
testimage::AllocatorPlan HostilePlan() {
  testimage::AllocatorPlan plan;
  for (uint32_t i = 0; i < 8; ++i) plan.extents.push_back({.start = 4000 + 2 * i, .blocks = 1, .size_class = 0});
  for (uint32_t i = 0; i < 4; ++i) plan.extents.push_back({.start = 4096 + 16 * i, .blocks = 8, .size_class = 1});
  for (uint32_t i = 0; i < 4; ++i) plan.extents.push_back({.start = 5000 + 2 * i, .blocks = 1, .size_class = 0});
  plan.extents.push_back({.start = 6016, .blocks = 64, .size_class = 2});
  plan.extents.push_back({.start = 7000, .blocks = 1, .size_class = 0});
  plan.ftrees_blocks = {{.key = 0}, {.key = 5000}, {.key = 6000}, {.key = 7000}};
  plan.ftree_shape = {.leaf_fill = 2, .inner_fill = 2};
  plan.eptree_depth = 2;
  plan.level1_entries_per_block = 2;
  return plan;
}

// Where the parts of the hostile plan's blocks lie.
struct Layout {
  // Refers to the fixture's record of what was written, so a Layout must not outlive its fixture.
  // The offsets describe the undamaged blocks.
  const testimage::WrittenAllocator& written;

  const testimage::TreeNodes& Tree0() const { return written.ftrees_blocks[0].block.encoded.trees[0]; }
  // Level 0 holds the leaves in key order, so Leaf(0) has 4000 and 4002 and Leaf(1) has 4004 and
  // 4006; level 1 holds the inner nodes above them.
  uint16_t Leaf(std::size_t i) const { return Tree0().levels[0][i]; }
  uint16_t Inner(std::size_t i) const { return Tree0().levels[1][i]; }
  uint16_t Root0() const { return Tree0().root_offset; }
  uint32_t A() const { return written.eptree_blocks[0].area_block; }
  uint32_t B() const { return written.eptree_blocks[1].area_block; }
  uint32_t FTrees(std::size_t i) const { return written.level1_entries[i].value; }
  // The root offset is also the leaf's offset here, because two entries fit in a single leaf and
  // the tree has height 0.
  uint16_t RLeaf(const testimage::TreeBlockInfo& block) const { return block.encoded.trees[0].root_offset; }
  // Nodes are used from 0 without gaps, so the count of nodes in use, 10, is also the index of the
  // first free one.
  uint16_t FirstFreeRun() const { return written.ftrees_blocks[0].block.encoded.nodes_in_use; }
};

enum class Target { kFTrees0, kLevel1A, kLevel1B, kRoot };
enum class Action {
  kOpen,             // the quota's allocator is refused
  kWalk,             // walks forward and backward throw
  kWalkForward,      // a walk forward throws; one backward ends (it stops at the first extent,
                     // which a block named twice brings back before the repeat is seen)
  kEveryEntryPoint,  // Begin, End and Find throw
  kAllocNode,        // a node taken from the first FTrees block throws, the block unchanged
  kFreeNode,         // a node given back to the first FTrees block throws, the block unchanged
};

struct HostileCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  Target target;
  // Edits the block's bytes in place. The Layout supplies offsets and block numbers of the sound
  // plan, so that a case can break one thing and keep the rest valid.
  std::function<void(std::vector<uint8_t>&, const Layout&)> damage;
  Action action;
  uint32_t node = 0;  // kFreeNode: the node given back
};

// The 12 is log2 of the 4096-byte blocks that Quota::kChild4K gives; the two must change together.
const std::size_t kTree0Header = testimage::FTreeHeaderOffset(12, 0);
const std::size_t kRTreeHeader = testimage::EPTreeFooterOffset(12);

// Item count 8 is the true one, and the cases pass the true height 2, so the root offset is the
// one thing wrong.
void SetTree0(std::vector<uint8_t>& bytes, uint16_t height, uint16_t root) {
  testimage::PutTreeHeader(bytes, kTree0Header, {.height = height, .root_offset = root, .item_count = 8});
}

// A case changes one of the two arguments and passes the sound value for the other, node 10 or
// 4000 bytes; nodes_in_use stays right.
void PutRuns(std::vector<uint8_t>& bytes, const Layout& at, uint16_t first_free_run, uint16_t node_area_size) {
  testimage::PutNodeAllocatorHeader(bytes, {.first_free_run = first_free_run,
                                            .nodes_in_use = at.FirstFreeRun(),
                                            .node_area_offset = 32,
                                            .node_area_size = node_area_size});
}

// Nodes are 0 to 124, since 4000 bytes hold 125 nodes of 32, so index 125 gives the first offset
// past the area.
uint16_t NodeOffset(uint32_t index) { return testimage::TreeBlockNodeOffset(TreeBlockKind::kFTrees, index); }

// Each row names a block, its damage and the place where the error must appear. In the free-run
// rows the numbers after the offset are the next run and the run's length: 125 as next run ends
// the list, 3 would lead back, and 120 nodes from node 10 on would reach 130, past the 125 that
// exist.
const std::vector<HostileCase> kCases = {
    // FTree nodes.
    {"FTreeRootBelowTheNodeArea", Target::kFTrees0, [](auto& b, const Layout&) { SetTree0(b, 2, 8); }, Action::kWalk},
    {"FTreeRootOffANodeBoundary", Target::kFTrees0,
     [](auto& b, const Layout& at) { SetTree0(b, 2, static_cast<uint16_t>(at.Root0() + 4)); }, Action::kWalk},
    {"FTreeRootPastTheNodeArea", Target::kFTrees0, [](auto& b, const Layout&) { SetTree0(b, 2, NodeOffset(125)); },
     Action::kWalk},
    {"FTreeRootPastTheBlock", Target::kFTrees0, [](auto& b, const Layout&) { SetTree0(b, 2, 0xFFE0); }, Action::kWalk},
    {"FTreeOfFiveInnerLevels", Target::kFTrees0,
     [](auto& b, const Layout&) {
       // A sound tree but for its height: 32 leaves of one entry, two children per inner node.
       std::vector<testimage::Extent> extents;
       // Above the 32 leaves come 16, 8, 4, 2 and 1 nodes: five inner levels. Together that is 63
       // nodes, which fit in the block, so only the height is wrong.
       for (uint32_t i = 0; i < 32; ++i) extents.push_back({.start = 4000 + 2 * i, .blocks = 1, .size_class = 0});
       b = testimage::EncodeFTreesBlock(12, extents, {.leaf_fill = 1, .inner_fill = 2}).bytes;
     },
     Action::kWalk},
    {"InnerChildOutsideTheNodeArea", Target::kFTrees0,
     [](auto& b, const Layout& at) {
       // The first child stays sound. The second, 4090, lies past the node area, which ends at 32
       // + 4000 = 4032, and a 32-byte node there would run over the end of the 4096-byte block.
       testimage::PutInnerNode(b, at.Root0(), std::vector<uint32_t>{4008}, std::vector<uint16_t>{at.Inner(0), 4090});
     },
     Action::kWalk},
    {"KeysDescendInALeaf", Target::kFTrees0,
     [](auto& b, const Layout& at) {
       testimage::PutFTreeLeaf(b, at.Leaf(0), std::vector<uint32_t>{4002, 4000}, std::vector<uint8_t>{0, 0});
     },
     Action::kWalk},
    {"KeysDescendAcrossLeaves", Target::kFTrees0,
     [](auto& b, const Layout& at) {
       // The leaf is ascending in itself. Only a comparison with 4002, the last key of the leaf
       // before, shows that 3990 is out of order.
       testimage::PutFTreeLeaf(b, at.Leaf(1), std::vector<uint32_t>{3990, 3992}, std::vector<uint8_t>{0, 0});
     },
     Action::kWalk},
    {"TwoChildrenNameOneLeaf", Target::kFTrees0,
     [](auto& b, const Layout& at) {
       // Followed blindly, the node would give 4000, 4002, 4000, 4002: the third key is not above
       // the second, and in the backward order the third is not below the second either.
       testimage::PutInnerNode(b, at.Inner(0), std::vector<uint32_t>{4004},
                               std::vector<uint16_t>{at.Leaf(0), at.Leaf(0)});
     },
     Action::kWalk},
    // The EPTree's root.
    {"RootOfLevelZero", Target::kRoot, [](auto& b, const Layout&) { testimage::PutEPTreeLevel(b, 0); }, Action::kOpen},
    {"RootOfLevelFour", Target::kRoot, [](auto& b, const Layout&) { testimage::PutEPTreeLevel(b, 4); }, Action::kOpen},
    {"RootNamingAnotherBlock", Target::kRoot, [](auto& b, const Layout&) { testimage::PutEPTreeOwnBlock(b, 7); },
     Action::kOpen},
    {"UpperRootWithoutEntries", Target::kRoot,
     [](auto& b, const Layout& at) {
       // Dropping item_count leaves a level-2 root that names no lower block, and opening refuses
       // it. An empty root of level 1, as in NoLevelOneEntry, does open and fails later.
       testimage::PutTreeHeader(b, kRTreeHeader, {.height = 0, .root_offset = at.RLeaf(at.written.allocator_block)});
     },
     Action::kOpen},
    {"RTreeHigherThanFourInnerLevels", Target::kRoot,
     [](auto& b, const Layout& at) {
       testimage::PutTreeHeader(b, kRTreeHeader,
                                {.height = 5, .root_offset = at.RLeaf(at.written.allocator_block), .item_count = 2});
     },
     Action::kWalk},
    {"RootEntryNamingTheRoot", Target::kRoot,
     [](auto& b, const Layout& at) {
       // Area block 1 is the allocator block, that is the root itself, so following key 0 would
       // lead back to where the descent began.
       testimage::PutRTreeLeaf(b, at.RLeaf(at.written.allocator_block),
                               std::vector<RTreeEntry>{{0, 1}, {6000, at.B()}});
     },
     Action::kWalk},
    {"TwoRootEntriesNamingOneBlock", Target::kRoot,
     [](auto& b, const Layout& at) {
       testimage::PutRTreeLeaf(b, at.RLeaf(at.written.allocator_block),
                               std::vector<RTreeEntry>{{0, at.A()}, {6000, at.A()}});
     },
     Action::kWalkForward},
    {"NoLevelOneEntry", Target::kRoot,
     [](auto& b, const Layout& at) { b = testimage::EncodeAllocatorBlock(12, at.written.header, 1, {}).bytes; },
     Action::kEveryEntryPoint},
    // Level-1 blocks.
    {"LowerBlockOfAnotherLevel", Target::kLevel1A, [](auto& b, const Layout&) { testimage::PutEPTreeLevel(b, 2); },
     Action::kWalk},
    {"LowerBlockNamingAnotherBlock", Target::kLevel1A,
     [](auto& b, const Layout& at) { testimage::PutEPTreeOwnBlock(b, at.A() + 50); }, Action::kWalk},
    {"LowerBlockWithoutEntries", Target::kLevel1A,
     [](auto& b, const Layout& at) {
       testimage::PutTreeHeader(b, kRTreeHeader, {.height = 0, .root_offset = at.RLeaf(at.written.eptree_blocks[0])});
     },
     Action::kWalk},
    {"LevelOneKeysDescendAcrossBlocks", Target::kLevel1B,
     [](auto& b, const Layout& at) {
       // Ascending within B, but 4000 is below both 5000, the last key of A, and 6000, the key
       // under which the root names B.
       testimage::PutRTreeLeaf(b, at.RLeaf(at.written.eptree_blocks[1]),
                               std::vector<RTreeEntry>{{4000, at.FTrees(2)}, {7000, at.FTrees(3)}});
     },
     Action::kWalk},
    {"TwoLevelOneEntriesNamingOneFTreesBlock", Target::kLevel1A,
     [](auto& b, const Layout& at) {
       // The keys 0 and 5000 are in order, so the repeat shows only in the extents: the block that
       // starts at 4000 comes round a second time.
       testimage::PutRTreeLeaf(b, at.RLeaf(at.written.eptree_blocks[0]),
                               std::vector<RTreeEntry>{{0, at.FTrees(0)}, {5000, at.FTrees(0)}});
     },
     Action::kWalkForward},
    // The node allocator of the first FTrees block.
    {"FirstFreeRunPastTheNodes", Target::kFTrees0, [](auto& b, const Layout& at) { PutRuns(b, at, 126, 4000); },
     Action::kAllocNode},
    {"NodeAreaOfAnotherSize", Target::kFTrees0,
     [](auto& b, const Layout& at) { PutRuns(b, at, at.FirstFreeRun(), 4032); }, Action::kAllocNode},
    {"FreeRunsNotAscending", Target::kFTrees0,
     [](auto& b, const Layout& at) { testimage::PutFreeRun(b, NodeOffset(at.FirstFreeRun()), 3, 1); },
     Action::kAllocNode},
    {"FreeRunNamingItself", Target::kFTrees0,
     [](auto& b, const Layout& at) { testimage::PutFreeRun(b, NodeOffset(at.FirstFreeRun()), at.FirstFreeRun(), 1); },
     Action::kAllocNode},
    {"FreeRunPastTheNodeArea", Target::kFTrees0,
     [](auto& b, const Layout& at) { testimage::PutFreeRun(b, NodeOffset(at.FirstFreeRun()), 125, 120); },
     Action::kAllocNode},
    {"FreeRunOfNoNodes", Target::kFTrees0,
     [](auto& b, const Layout& at) { testimage::PutFreeRun(b, NodeOffset(at.FirstFreeRun()), 125, 0); },
     Action::kFreeNode, 9},
    {"FreedNodeInsideAFreeRun", Target::kFTrees0, [](auto&, const Layout&) {}, Action::kFreeNode, 50},
};

class HostileTreeBlock : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileTreeBlock, EndsWithFreeBlocksAllocatorCorrupted) {
  const HostileCase& c = GetParam();
  AllocatorImage fixture(Quota::kChild4K, HostilePlan());
  const Layout at{fixture.written};
  // Cases such as node 9 and node 50 are written for this exact shape. Should the builder lay the
  // nodes out differently, the test stops here instead of damaging other bytes.
  ASSERT_EQ(at.Tree0().height, 2);
  ASSERT_EQ(at.FirstFreeRun(), 10);
  const testimage::TreeBlockInfo* target = nullptr;
  switch (c.target) {
    case Target::kFTrees0:
      target = &fixture.written.ftrees_blocks[0].block;
      break;
    case Target::kLevel1A:
      target = &fixture.written.eptree_blocks[0];
      break;
    case Target::kLevel1B:
      target = &fixture.written.eptree_blocks[1];
      break;
    case Target::kRoot:
      target = &fixture.written.allocator_block;
      break;
  }
  fixture.Rewrite(*target, [&](std::vector<uint8_t>& bytes) { c.damage(bytes, at); });

  constexpr auto kCorrupted = OrvelError::kFreeBlocksAllocatorCorrupted;
  if (c.action == Action::kOpen) {
    auto allocator = fixture.OpenAllocator();
    ASSERT_FALSE(allocator.has_value());
    EXPECT_EQ(allocator.error(), kCorrupted);
    return;
  }
  auto* allocator = fixture.Open();
  switch (c.action) {
    case Action::kOpen:
      break;
    case Action::kWalk:
      // Both directions are tried, as they reach the damage from opposite sides. A walk that
      // throws nothing also fails the test, since the result then holds no error.
      EXPECT_EQ(ThrownError([&] { freespace_test::WalkForward(allocator); }), kCorrupted);
      EXPECT_EQ(ThrownError([&] { freespace_test::WalkBackward(allocator); }), kCorrupted);
      break;
    case Action::kWalkForward: {
      EXPECT_EQ(ThrownError([&] { freespace_test::WalkForward(allocator); }), kCorrupted);
      std::vector<FreeExtent> backward;
      const auto error = ThrownError([&] { backward = freespace_test::WalkBackward(allocator); });
      // Either ending will do, a normal one or the error. After a throw the vector is still empty
      // and passes the next check, while kWalkLimit extents or more count as a walk without end.
      EXPECT_TRUE(!error || *error == kCorrupted);
      EXPECT_LT(backward.size(), freespace_test::kWalkLimit);
      break;
    }
    // With no level-1 entry there is no FTrees block to start from, and each way to get an
    // iterator must report that itself.
    case Action::kEveryEntryPoint:
      EXPECT_EQ(ThrownError([&] { FreeExtentsIterator::Begin(allocator); }), kCorrupted);
      EXPECT_EQ(ThrownError([&] { FreeExtentsIterator::End(allocator); }), kCorrupted);
      EXPECT_EQ(ThrownError([&] { FreeExtentsIterator::Find(allocator, 4000, false); }), kCorrupted);
      EXPECT_EQ(ThrownError([&] { FreeExtentsIterator::Find(allocator, 4000, true); }), kCorrupted);
      break;
    case Action::kAllocNode:
    case Action::kFreeNode: {
      auto block = allocator->LoadMetadataBlock(target->area_block, false);
      // Copied before the call, to show that a refused request left no half-made change behind.
      const std::vector<uint8_t> before(block->Data().begin(), block->Data().end());
      TreeNodesAllocator<FTreesAllocatorArgs> nodes(block);
      if (c.action == Action::kAllocNode) {
        EXPECT_EQ(ThrownError([&] { nodes.AllocNodes(2); }), kCorrupted);
      } else {
        // Node 9 lies right before the run at 10, which claims no nodes. Node 50 lies inside the
        // sound run of nodes 10 to 124, so it is free already.
        EXPECT_EQ(ThrownError([&] { nodes.FreeNode(NodeOffset(c.node)); }), kCorrupted);
      }
      // A block marked dirty could be written later even with equal bytes, so the flag is checked
      // as well.
      EXPECT_FALSE(block->IsDirty());
      EXPECT_TRUE(std::equal(before.begin(), before.end(), block->Data().begin()));
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileTreeBlock, ::testing::ValuesIn(kCases),
                         [](const auto& test) { return std::string(test.param.name); });

// The same plan, undamaged, walks and hands out nodes without complaint.
TEST(HostileTreeBlock, UndamagedPlanIsSound) {
  AllocatorImage fixture(Quota::kChild4K, HostilePlan());
  auto* allocator = fixture.Open(true);
  EXPECT_EQ(freespace_test::WalkForward(allocator), freespace_test::ToFreeExtents(fixture.written.extents));
  EXPECT_EQ(freespace_test::WalkBackward(allocator).size(), fixture.written.extents.size());
  TreeNodesAllocator<FTreesAllocatorArgs> nodes(
      allocator->LoadMetadataBlock(fixture.written.level1_entries[0].value, false));
  EXPECT_EQ(nodes.AllocNodes(2), NodeOffset(10));
  // Node 9 still belongs to the class-1 tree. Freeing it leaves that tree broken, so nothing may
  // walk the block after this.
  nodes.FreeNode(NodeOffset(9));
}

}  // namespace
}  // namespace orvel
