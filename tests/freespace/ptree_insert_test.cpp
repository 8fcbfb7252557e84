// Insertion into and erasure from one tree of a tree block: node splits at every insert index,
// the height limit, the node supply, key 0, and nodes given back as they empty.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "freespace/ftree.h"
#include "freespace/rtree.h"
#include "freespace_fixture.h"
#include "support/big_endian_bytes.h"
#include "support/freespace_builder.h"
#include "tree_checker.h"

namespace orvel {
namespace {

using freespace_test::CheckedEntry;
using freespace_test::LeafKind;
using freespace_test::MemoryTreeBlock;
using testimage::TreeBlockKind;

// Exercises single trees of a tree block by building the block's bytes with the test encoder,
// changing them through FTree or RTree, and reading the same block back. The tree object and the
// checks share one Block, so what the checks see is what the tree wrote. Successful changes go
// through CheckedEntries, which walks the tree and its node allocator; RootHalves then looks at
// how a split divided the nodes. Refused changes are compared byte for byte with a copy from this
// function, which must be taken before the call because Data() shows the live block.
std::vector<uint8_t> Bytes(const Block& block) { return {block.Data().begin(), block.Data().end()}; }

// The entries of the tree, after the checker found every rule of the tree and of the block's
// node allocator kept.
std::vector<CheckedEntry> CheckedEntries(const Block& block, LeafKind kind, std::size_t tree = 0) {
  // Problems are collected as text and reported as non-fatal failures, so a caller still gets the
  // entries and can go on to show how they differ from the expected ones.
  std::vector<std::string> problems;
  const bool ftrees = kind == LeafKind::kFTree;
  const std::size_t header =
      ftrees ? testimage::FTreeHeaderOffset(12, tree) : testimage::EPTreeFooterOffset(12);
  auto walked = freespace_test::WalkTree(block.Data(), kind, header, "tree", problems);
  // The allocator check gets the nodes of the walked tree alone. An FTrees block passed here
  // should therefore have its entries in that one tree, as nodes of a second tree would be missing
  // from the list.
  freespace_test::CheckNodeAllocator(block.Data(), ftrees ? TreeBlockKind::kFTrees : TreeBlockKind::kEPTree,
                                     walked.nodes, "block", problems);
  for (const auto& problem : problems) ADD_FAILURE() << problem;
  return walked.entries;
}

// Puts the starts in tree 0 with lengths that cycle through 1 to 7 blocks, so that neighbours
// differ and a value moved to the wrong key shows up. Starts must ascend and lie far enough apart
// for these lengths, as the steps of 10 used here do.
std::shared_ptr<Block> FTreesBlock(const std::vector<uint32_t>& starts, testimage::TreeShape shape = {}) {
  std::vector<testimage::Extent> extents;
  for (std::size_t i = 0; i < starts.size(); ++i)
    extents.push_back({.start = starts[i], .blocks = static_cast<uint32_t>(1 + i % 7), .size_class = 0});
  return MemoryTreeBlock(testimage::EncodeFTreesBlock(12, extents, shape).bytes);
}

// Mirrors FTreesBlock: the stored length code is the block count less one. The third start (i = 2)
// is given 3 blocks there and is expected with code 2 here.
std::vector<CheckedEntry> FTreeEntries(const std::vector<uint32_t>& starts) {
  std::vector<CheckedEntry> entries;
  for (std::size_t i = 0; i < starts.size(); ++i) entries.push_back({starts[i], static_cast<uint32_t>(i % 7)});
  return entries;
}

// Each value is its key plus one, so 10 is stored with 11. Tests insert other values, such as 77,
// to tell the new entry from those encoded at the start.
std::shared_ptr<Block> RTreeBlock(const std::vector<uint32_t>& keys, testimage::TreeShape shape = {}) {
  std::vector<testimage::RTreeEntry> entries;
  for (uint32_t key : keys) entries.push_back({key, key + 1});
  return MemoryTreeBlock(testimage::EncodeEPTreeBlock(12, 1, 9, entries, shape).bytes);
}

// The arithmetic run first, first + step and so on: Keys(10, 10, 4) gives 10, 20, 30, 40.
std::vector<uint32_t> Keys(uint32_t first, uint32_t step, uint32_t count) {
  std::vector<uint32_t> keys;
  for (uint32_t i = 0; i < count; ++i) keys.push_back(first + step * i);
  return keys;
}

// Child count and first key of the nodes under a root of height 1.
struct Halves {
  // Separator of the root's second child, which is the lowest key that a search sends to the
  // right.
  uint32_t root_key;
  std::size_t left;
  std::size_t right;
};

// Leaf is the type of the root's children, not necessarily a leaf: the inner split test passes
// PTreeNode_details for a tree of height 2. The root must already have two children, as both are
// read even when the count check fails.
template <typename Tree, typename Leaf>
Halves RootHalves(const Tree& tree) {
  const auto& root = *View<PTreeNode_details>(tree.block()->Data(), tree.GetHeader().root_offset.get());
  EXPECT_EQ(root.Count(), 2u);
  const auto& left = *View<Leaf>(tree.block()->Data(), root.child(0));
  const auto& right = *View<Leaf>(tree.block()->Data(), root.child(1));
  // An inner node does not store the lower bound of its child 0, so it has no first key of its own
  // to compare with the separator. The comparison is made for real leaves only.
  if constexpr (!std::is_same_v<Leaf, PTreeNode_details>) {
    EXPECT_EQ(right.key(0), root.key(1)) << "the key that went up is the right leaf's first";
  }
  return Halves{root.key(1), left.Count(), right.Count()};
}

// One row of a split table: where the new key lands in the full leaf, then the separator and the
// entry counts expected after the split. The counts include the new entry, so they add up to the
// leaf's capacity plus one.
struct LeafSplitCase {
  uint64_t index;  // of the new entry
  uint32_t root_key;
  std::size_t left;
  std::size_t right;
};

class FTreeLeafSplit : public ::testing::TestWithParam<LeafSplitCase> {};

// A full root leaf 10..70 takes a key at each index: four entries stay on each side.
TEST_P(FTreeLeafSplit, DividesTheFullLeafAtTheTablesIndex) {
  const auto& c = GetParam();
  std::vector<uint32_t> starts = Keys(10, 10, 7);
  auto block = FTreesBlock(starts, {.leaf_fill = 7});
  FTree tree(block, 0);
  // Falls between two neighbours, so that the new entry lands exactly at the index: 0 gives 5,
  // before 10; 4 gives 45, between 40 and 50; 7 gives 75, behind 70.
  const uint32_t key = static_cast<uint32_t>(10 * c.index + 5);
  ASSERT_TRUE(tree.insert(FTreeEntry{key, 9}));

  // The codes are assigned before the new entry is put in, so each old entry must keep its own
  // code though its position may shift. Code 9 lies outside the 0 to 6 used by the others and
  // marks the new entry.
  auto expected = FTreeEntries(starts);
  expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(c.index), CheckedEntry{key, 9});
  EXPECT_EQ(CheckedEntries(*block, LeafKind::kFTree), expected);
  EXPECT_EQ(tree.GetHeader().height.get(), 1);
  const Halves halves = RootHalves<FTree, FTreeLeaf_details>(tree);
  EXPECT_EQ(halves.root_key, c.root_key);
  EXPECT_EQ(halves.left, c.left);
  EXPECT_EQ(halves.right, c.right);
}

// With index 3 the new key 35 stays left: 10 20 30 35 | 40 50 60 70, separator 40. With index 4
// the new key 45 itself begins the right leaf and goes up: 10 20 30 40 | 45 50 60 70. From index 5
// on, 50 moves to the front of the right leaf.
INSTANTIATE_TEST_SUITE_P(EachIndex, FTreeLeafSplit,
                         ::testing::Values(LeafSplitCase{0, 40, 4, 4}, LeafSplitCase{1, 40, 4, 4},
                                           LeafSplitCase{2, 40, 4, 4}, LeafSplitCase{3, 40, 4, 4},
                                           LeafSplitCase{4, 45, 4, 4}, LeafSplitCase{5, 50, 4, 4},
                                           LeafSplitCase{6, 50, 4, 4}, LeafSplitCase{7, 50, 4, 4}));

// An RTree leaf is full at four entries, so a split has five to share out and the halves cannot be
// equal; the table fixes which side gets three.
class RTreeLeafSplit : public ::testing::TestWithParam<LeafSplitCase> {};

// A full root leaf 10..40 takes a key at each index.
TEST_P(RTreeLeafSplit, DividesTheFullLeafAtTheTablesIndex) {
  const auto& c = GetParam();
  auto block = RTreeBlock(Keys(10, 10, 4));
  RTree tree(block);
  const uint32_t key = static_cast<uint32_t>(10 * c.index + 5);
  ASSERT_TRUE(tree.insert(RTreeEntry{key, 77}));

  std::vector<CheckedEntry> expected{{10, 11}, {20, 21}, {30, 31}, {40, 41}};
  expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(c.index), CheckedEntry{key, 77});
  EXPECT_EQ(CheckedEntries(*block, LeafKind::kRTree), expected);
  const Halves halves = RootHalves<RTree, RTreeLeaf_details>(tree);
  EXPECT_EQ(halves.root_key, c.root_key);
  EXPECT_EQ(halves.left, c.left);
  EXPECT_EQ(halves.right, c.right);
}

// Index 1 adds 15 and gives 10 15 | 20 30 40, while index 2 adds 25 and gives 10 20 25 | 30 40. At
// index 4 the new key 45 is the greatest, yet 40 moves along with it: 10 20 30 | 40 45.
INSTANTIATE_TEST_SUITE_P(EachIndex, RTreeLeafSplit,
                         ::testing::Values(LeafSplitCase{0, 20, 2, 3}, LeafSplitCase{1, 20, 2, 3},
                                           LeafSplitCase{2, 30, 3, 2}, LeafSplitCase{3, 35, 3, 2},
                                           LeafSplitCase{4, 40, 3, 2}));

// One row of the inner split table. The flag says whether the leaf created by the leaf split
// becomes the first child of the right inner node, in which case its first key is also the new
// root's separator.
struct InnerSplitCase {
  uint64_t child;  // whose leaf splits
  uint32_t root_key;
  bool new_leaf_first_on_the_right;
};

class InnerNodeSplit : public ::testing::TestWithParam<InnerSplitCase> {};

// A root of six full leaves (keys 10..240) whose child b splits: the root divides, four
// children staying and three moving, and a new root goes on top.
TEST_P(InnerNodeSplit, DividesTheFullRootAtTheTablesIndex) {
  const auto& c = GetParam();
  // Leaf b holds 40b + 10 to 40b + 40, so the leaves begin at 10, 50, 90, 130, 170 and 210. Both
  // the leaves and the root are full, hence one insertion divides two levels.
  const std::vector<uint32_t> keys = Keys(10, 10, 24);
  auto block = RTreeBlock(keys, {.leaf_fill = 4, .inner_fill = 6});
  RTree tree(block);
  ASSERT_EQ(tree.GetHeader().height.get(), 1);
  const uint32_t key = static_cast<uint32_t>(40 * c.child + 45);  // after the last key of leaf b
  ASSERT_TRUE(tree.insert(RTreeEntry{key, 1}));

  std::vector<uint32_t> all = keys;
  all.push_back(key);
  std::sort(all.begin(), all.end());
  std::vector<uint32_t> found;
  for (const auto& entry : CheckedEntries(*block, LeafKind::kRTree)) found.push_back(entry.key);
  EXPECT_EQ(found, all);
  EXPECT_EQ(tree.GetHeader().height.get(), 2);

  const Halves halves = RootHalves<RTree, PTreeNode_details>(tree);
  // The right node's first key is its child 0's lower bound, not stored; read it from below.
  const auto data = block->Data();
  // Views must be taken after the insertion, since the root offset in the header now names the new
  // top node.
  const auto& root = *View<PTreeNode_details>(data, tree.GetHeader().root_offset.get());
  const auto& right = *View<PTreeNode_details>(data, root.child(1));
  const auto& right_first_leaf = *View<RTreeLeaf_details>(data, right.child(0));
  EXPECT_EQ(root.key(1), c.root_key);
  EXPECT_EQ(right_first_leaf.key(0), c.root_key);
  EXPECT_EQ(halves.left, 4u);
  EXPECT_EQ(halves.right, 3u);
  // The leaf split puts the old leaf's last key into the new leaf.
  EXPECT_EQ(right_first_leaf.key(0) == 40 * c.child + 40, c.new_leaf_first_on_the_right);
}

// For child 3 the key 165 splits 130 140 150 | 160 165. The children then begin at 10 50 90 130 |
// 160 170 210, so 160 goes up and the new leaf is first on the right. For child 0 they begin at 10
// 40 50 90 | 130 170 210: the new leaf stays left and 130 goes up.
INSTANTIATE_TEST_SUITE_P(EachChild, InnerNodeSplit,
                         ::testing::Values(InnerSplitCase{0, 130, false}, InnerSplitCase{1, 130, false},
                                           InnerSplitCase{2, 130, false}, InnerSplitCase{3, 160, true},
                                           InnerSplitCase{4, 170, false}, InnerSplitCase{5, 170, false}));

TEST(PTreeInsert, FirstEntryOfAnEmptyTreeTakesNodeZeroAsRootLeaf) {
  auto block = FTreesBlock({});
  FTree tree(block, 3);
  ASSERT_TRUE(tree.insert(FTreeEntry{4096, 15}));
  EXPECT_EQ(tree.GetHeader().height.get(), 0);
  EXPECT_EQ(tree.GetHeader().root_offset.get(), 32);
  EXPECT_EQ(tree.GetHeader().items_count.get(), 1);
  // Code 15 stands for 16 units of the tree's size class. In tree 3 a unit is 1024 blocks, which
  // gives the 16384 blocks of the extent.
  EXPECT_EQ(*tree.begin(), (FreeExtent{4096, 16384, 3}));
}

struct RefusedCase {
  // Becomes the test's name through the generator below, so it must be unique and made of letters,
  // digits or underscores, as GoogleTest requires.
  const char* name;
  std::vector<uint32_t> starts;
  FTreeEntry entry;
};

class RefusedInsert : public ::testing::TestWithParam<RefusedCase> {};

// A present key, key 0 again at the front of the leftmost leaf (going after the present 0 would
// end the leaf there), or a length code that spills into the next entry's field: refused
// before anything is written.
TEST_P(RefusedInsert, LeavesTheBlockAsItWas) {
  auto block = FTreesBlock(GetParam().starts);
  FTree tree(block, 0);
  // The copy covers the whole block, headers and node allocator included, so a node taken and not
  // given back would also be noticed.
  const auto before = Bytes(*block);
  EXPECT_FALSE(tree.insert(GetParam().entry));
  EXPECT_EQ(Bytes(*block), before);
}

// Keys(0, 10, 7) fills the leaf, so the present 0 has to be found before the leaf is divided. In
// the code cases key 15 is absent, which leaves the code as the one ground for refusal: 16 is the
// first value too large, and 200 is tried where there is no leaf yet.
INSTANTIATE_TEST_SUITE_P(Cases, RefusedInsert,
                         ::testing::Values(RefusedCase{"PresentKey", {10, 20, 30}, {20, 1}},
                                           RefusedCase{"PresentKeyZero", {0, 10, 20}, {0, 0}},
                                           RefusedCase{"PresentKeyZeroInAFullLeaf", Keys(0, 10, 7), {0, 2}},
                                           RefusedCase{"CodeAbove15", {10, 20}, {15, 16}},
                                           RefusedCase{"CodeAbove15InAnEmptyTree", {}, {15, 200}}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(PTreeInsert, KeyZeroGoesFirstAndStaysFirstThroughASplit) {
  auto block = FTreesBlock({10, 20, 30, 40, 50, 60}, {.leaf_fill = 7});
  FTree tree(block, 0);
  // The six encoded entries leave one slot free, so key 0 fills the leaf without a split and
  // pushes the others back by one.
  ASSERT_TRUE(tree.insert(FTreeEntry{0, 3}));
  ASSERT_TRUE(tree.insert(FTreeEntry{70, 4}));  // the full leaf divides
  const auto entries = CheckedEntries(*block, LeafKind::kFTree);
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries.front(), (CheckedEntry{0, 3}));
  EXPECT_EQ(tree.begin().key(), 0u);
  EXPECT_EQ(tree.find(0, true).key(), 0u);

  tree.erase(tree.find(0, true));
  EXPECT_EQ(CheckedEntries(*block, LeafKind::kFTree).front().key, 10u);
}

TEST(PTreeInsert, KeyZeroIntoAnEmptyTree) {
  auto block = FTreesBlock({});
  FTree tree(block, 0);
  ASSERT_TRUE(tree.insert(FTreeEntry{0, 5}));
  ASSERT_TRUE(tree.insert(FTreeEntry{8, 1}));
  EXPECT_EQ(CheckedEntries(*block, LeafKind::kFTree), (std::vector<CheckedEntry>{{0, 5}, {8, 1}}));
}

// A comb of height 4: every inner node on the path to the last leaf has six children, the
// others one each, and the last leaf is full.
std::shared_ptr<Block> FullPathOfHeight4() {
  // Only the empty frame comes from the encoder; the nodes, the tree header and the node allocator
  // are written by hand below, and they must agree with one another for CheckedEntries to pass.
  auto bytes = testimage::EncodeEPTreeBlock(12, 1, 9, {}).bytes;
  uint32_t next_node = 0;
  uint32_t next_key = 10;
  uint16_t items = 0;
  // Writes the subtree at a depth and returns its node offset and lowest key. A node takes its
  // number before its children do but is written after them, because its separators are the lowest
  // keys they return. Keys are handed out in the same left-to-right order, so they ascend through
  // the leaves.
  std::function<std::pair<uint16_t, uint32_t>(int, bool)> build = [&](int depth, bool full) {
    const uint16_t offset = testimage::TreeBlockNodeOffset(TreeBlockKind::kEPTree, next_node++);
    if (depth == 4) {
      std::vector<testimage::RTreeEntry> entries;
      for (int i = 0; i < (full ? 4 : 1); ++i, next_key += 10) entries.push_back({next_key, next_key});
      testimage::PutRTreeLeaf(bytes, offset, entries);
      items = static_cast<uint16_t>(items + entries.size());
      return std::pair{offset, entries.front().key};
    }
    std::vector<uint32_t> keys;
    std::vector<uint16_t> children;
    uint32_t lowest = 0;
    for (int i = 0; i < (full ? 6 : 1); ++i) {
      // Fullness is passed on to the last of six children only, so there is one full path, at the
      // right edge. The levels have 1, 6, 11, 16 and 21 nodes, 55 in all, and the leaves hold 20 x
      // 1 + 4 = 24 entries.
      auto [child, first_key] = build(depth + 1, full && i == 5);
      children.push_back(child);
      if (i == 0) lowest = first_key;
      // The first child's lowest key has no place in the node. It is returned instead, for an
      // ancestor may need it as a separator.
      if (i > 0) keys.push_back(first_key);
    }
    testimage::PutInnerNode(bytes, offset, keys, children);
    return std::pair{offset, lowest};
  };
  const uint16_t root = build(0, true).first;
  testimage::PutTreeHeader(bytes, testimage::EPTreeFooterOffset(12), {.height = 4, .root_offset = root, .item_count = items});
  const uint32_t nodes = testimage::TreeBlockNodeCount(TreeBlockKind::kEPTree, 12);
  testimage::PutFreeRun(bytes, testimage::TreeBlockNodeOffset(TreeBlockKind::kEPTree, next_node), nodes,
                        static_cast<uint16_t>(nodes - next_node));
  // Nodes were numbered without gaps, so the count of nodes in use is also the index of the first
  // free one, and everything behind it forms a single run.
  testimage::PutNodeAllocatorHeader(bytes, {.first_free_run = static_cast<uint16_t>(next_node),
                                            .nodes_in_use = static_cast<uint16_t>(next_node),
                                            .node_area_offset = 40,
                                            .node_area_size = static_cast<uint16_t>(4096 - 72)});
  return MemoryTreeBlock(bytes);
}

TEST(PTreeInsert, TreeAtItsHeightLimitWithAFullPathRefusesAndWritesNothing) {
  auto block = FullPathOfHeight4();
  RTree tree(block);
  const auto entries = CheckedEntries(*block, LeafKind::kRTree);
  ASSERT_EQ(tree.GetHeader().height.get(), 4);
  const auto before = Bytes(*block);
  // Lies behind the greatest key, so its path runs through the full leaf and the full inner nodes
  // up to the root. The split would have to add a level above height 4; free nodes are plentiful,
  // so the height alone stands in the way.
  const RTreeEntry last{entries.back().key + 5, 1};
  EXPECT_FALSE(tree.NodesToInsert(tree.FindInsertPosition(last.key)).has_value());
  EXPECT_FALSE(tree.insert(last));
  EXPECT_EQ(Bytes(*block), before);
  // Elsewhere the tree still grows.
  EXPECT_TRUE(tree.insert(RTreeEntry{entries.front().key + 5, 1}));
}

TEST(PTreeInsert, SplitNeedingTwoNodesFailsWhenOnlySingleFreeNodesAreLeft) {
  // 51 full leaves and 12 inner nodes on the even nodes: the odd ones are free runs of one.
  std::vector<uint16_t> order;
  // 204 keys fill 51 leaves, which need 9, 2 and 1 inner nodes above them: 63 nodes, placed on 0,
  // 2, 4 up to 124. The 62 odd nodes between them stay free, with no two adjacent.
  for (uint16_t i = 0; i < 63; ++i) order.push_back(static_cast<uint16_t>(2 * i));
  auto block = RTreeBlock(Keys(10, 10, 204), {.leaf_fill = 4, .inner_fill = 6, .node_order = order});
  RTree tree(block);
  ASSERT_EQ(tree.FreeNodesCount(), 62u);
  const auto before = Bytes(*block);
  const auto position = tree.FindInsertPosition(15);
  // Key 15 belongs in the full leaf 10 20 30 40, whose parent has six children already, so both
  // must divide. By count the 62 free nodes would do; what is lacking is a run of two.
  EXPECT_GE(tree.NodesToInsert(position).value_or(0), 2u);
  EXPECT_FALSE(tree.CanInsert(position));
  EXPECT_FALSE(tree.insert(RTreeEntry{15, 1}));
  EXPECT_EQ(Bytes(*block), before);
}

TEST(PTreeErase, FirstEntryOfALeafGoesAndItsSeparatorStays) {
  auto block = RTreeBlock({10, 20, 30, 40, 50}, {.leaf_fill = 3, .inner_fill = 2});
  RTree tree(block);
  const auto& root = *View<PTreeNode_details>(block->Data(), tree.GetHeader().root_offset.get());
  ASSERT_EQ(root.key(1), 40u);
  tree.erase(tree.find(40, true));
  // The view reads the block's live bytes, so this sees the state after the erase. The separator
  // 40 is still a correct lower bound for a leaf that now begins with 50.
  EXPECT_EQ(root.key(1), 40u);
  EXPECT_EQ(CheckedEntries(*block, LeafKind::kRTree), (std::vector<CheckedEntry>{{10, 11}, {20, 21}, {30, 31}, {50, 51}}));
  // The old separator sends 45 to the right leaf, where no key is at or below it. The search of a
  // single tree then stands on that leaf's first entry, 50, and not on the predecessor 30 in the
  // leaf before; callers that need the predecessor must step back.
  EXPECT_EQ(tree.find(45, false).key(), 50u);
  const auto& right = *View<RTreeLeaf_details>(block->Data(), root.child(1));
  // 50 moved into slot 0 and its old slot has to be cleared: a zero key behind the first slot ends
  // the leaf, so a leftover 50 would count as a second entry.
  EXPECT_EQ(right.keys[1].get(), 0u);
}

struct EraseChildCase {
  uint32_t key;
  std::vector<uint32_t> root_keys;  // after the erase
};

class PTreeEraseOnlyEntryOfALeaf : public ::testing::TestWithParam<EraseChildCase> {};

// Leaves 50 | 100 | 200 under one root: the emptied leaf goes back and its child slot closes.
TEST_P(PTreeEraseOnlyEntryOfALeaf, GivesTheLeafBackAndClosesItsSlot) {
  auto block = RTreeBlock({50, 100, 200}, {.leaf_fill = 1, .inner_fill = 3});
  RTree tree(block);
  tree.erase(tree.find(GetParam().key, true));
  const auto& root = *View<PTreeNode_details>(block->Data(), tree.GetHeader().root_offset.get());
  std::vector<uint32_t> keys;
  // A node of six children stores five separators, keys 1 to 5. Reading them all shows that the
  // slots behind the closed gap were cleared as well.
  for (uint32_t i = 1; i <= 5; ++i) keys.push_back(root.key(i));
  EXPECT_EQ(keys, GetParam().root_keys);
  EXPECT_EQ(tree.GetHeader().items_count.get(), 2);
  EXPECT_EQ(CheckedEntries(*block, LeafKind::kRTree).size(), 2u);
}

// The separators start as 100 and 200. Erasing 50 makes leaf 100 the first child, whose lower
// bound is not stored, so 100 drops out and 200 moves down. Erasing 100 removes its own separator,
// and erasing 200 just cuts off the last one.
INSTANTIATE_TEST_SUITE_P(FirstAndLast, PTreeEraseOnlyEntryOfALeaf,
                         ::testing::Values(EraseChildCase{50, {200, 0, 0, 0, 0}},
                                           EraseChildCase{200, {100, 0, 0, 0, 0}},
                                           EraseChildCase{100, {200, 0, 0, 0, 0}}));

TEST(PTreeErase, EmptyingATreeOfHeightTwoGivesEveryNodeBackAndKeepsTheHeightUntilThen) {
  // One entry a leaf and two children a node give four leaves, two inner nodes and a root.
  auto block = RTreeBlock({10, 20, 30, 40}, {.leaf_fill = 1, .inner_fill = 2});
  RTree tree(block);
  ASSERT_EQ(tree.GetHeader().height.get(), 2);
  for (uint32_t key : {10u, 20u, 30u}) {
    tree.erase(tree.find(key, true));
    // A root left with a single child is not replaced by that child, so the path stays three nodes
    // long while any entry remains.
    EXPECT_EQ(tree.GetHeader().height.get(), 2) << key;
  }
  EXPECT_EQ(CheckedEntries(*block, LeafKind::kRTree), (std::vector<CheckedEntry>{{40, 41}}));
  const std::size_t free_before = tree.FreeNodesCount();
  tree.erase(tree.find(40, true));
  // The last entry takes its leaf, the inner node above and the root with it, each having lost its
  // only child or entry.
  EXPECT_EQ(tree.FreeNodesCount(), free_before + 3);
  EXPECT_EQ(tree.GetHeader().height.get(), 0);
  EXPECT_EQ(tree.GetHeader().items_count.get(), 0);
  EXPECT_FALSE(tree.begin().HasLeaf());
  EXPECT_TRUE(CheckedEntries(*block, LeafKind::kRTree).empty());
  // The next insertion starts a new root leaf.
  ASSERT_TRUE(tree.insert(RTreeEntry{7, 8}));
  EXPECT_EQ(CheckedEntries(*block, LeafKind::kRTree), (std::vector<CheckedEntry>{{7, 8}}));
}

TEST(PTreeErase, OnlyEntryOfARootLeafEmptiesTheTree) {
  auto block = FTreesBlock({900});
  FTree tree(block, 0);
  const uint16_t root = tree.GetHeader().root_offset.get();
  tree.erase(tree.begin());
  EXPECT_EQ(tree.GetHeader().items_count.get(), 0);
  EXPECT_EQ(tree.GetHeader().height.get(), 0);
  // The offset keeps its old value in an emptied tree, so emptiness must be read from the item
  // count and not from the root offset.
  EXPECT_EQ(tree.GetHeader().root_offset.get(), root);
  EXPECT_TRUE(CheckedEntries(*block, LeafKind::kFTree).empty());
}

TEST(PTreeInsertRange, BuildsAnEmptyFTreeInLeavesAndNodesOfFive) {
  auto source_block = FTreesBlock(Keys(100, 10, 12));
  FTree source(source_block, 0);
  auto block = FTreesBlock({});
  FTree tree(block, 0);
  ASSERT_TRUE(tree.InsertRange(source.begin(), source.end()));
  EXPECT_EQ(CheckedEntries(*block, LeafKind::kFTree), FTreeEntries(Keys(100, 10, 12)));
  EXPECT_EQ(tree.GetHeader().height.get(), 1);
  EXPECT_EQ(tree.GetHeader().items_count.get(), 12);
  // Twelve entries in fives make leaves of 5, 5 and 2, and with the root that is 4 nodes. The
  // separators are the sixth and eleventh keys, 150 and 200.
  EXPECT_EQ(tree.FreeNodesCount(), tree.NodesCount() - 4);
  const auto& root = *View<PTreeNode_details>(block->Data(), tree.GetHeader().root_offset.get());
  EXPECT_EQ(root.key(1), 150u);
  EXPECT_EQ(root.key(2), 200u);
  EXPECT_EQ(View<FTreeLeaf_details>(block->Data(), root.child(2))->Count(), 2u);

  const auto before = Bytes(*block);
  // The tree now holds entries, and InsertRange on an FTree fills empty trees only; it refuses
  // before writing anything.
  EXPECT_FALSE(tree.InsertRange(source.begin(), source.end()));
  EXPECT_EQ(Bytes(*block), before);
}

// Unlike the FTree, an RTree accepts a range when it already has entries, and a failure is not
// undone: 10 and 20 went in before the present 30 stopped the run, and 40 was never reached. A
// caller must be ready for a partly inserted range.
TEST(PTreeInsertRange, RTreeStopsAtAPresentKeyAndSaysSo) {
  auto source_block = RTreeBlock({10, 20, 30, 40});
  RTree source(source_block);
  auto block = RTreeBlock({30});
  RTree tree(block);
  EXPECT_FALSE(tree.InsertRange(source.begin(), source.end()));
  EXPECT_EQ(CheckedEntries(*block, LeafKind::kRTree), (std::vector<CheckedEntry>{{10, 11}, {20, 21}, {30, 31}}));
}

}  // namespace
}  // namespace orvel
