/*
 * Checks lookup and stepping in the free-space trees on small blocks built in memory, with no
 * volume involved. Most tests let EncodeEPTreeBlock lay out a tree from sorted keys; those that
 * need a layout with stale separators, a zero key or misordered nodes start from an empty block,
 * write the nodes themselves, and then write a header that names the root. Either way the bytes go
 * through MemoryTreeBlock into an RTree, whose iterators are compared by position, key and value.
 * The last test does the same for FTree, with one tree per size class in a shared block.
 */
#include "freespace/ptree.h"

#include <gtest/gtest.h>

#include <vector>

#include "freespace/ftree.h"
#include "freespace/rtree.h"
#include "freespace_fixture.h"
#include "support/freespace_builder.h"

namespace orvel {
namespace {

using freespace_test::MemoryTreeBlock;
using testimage::TreeBlockKind;

// An RTree block holding the entries {key -> key + 1} in the shape given.
std::shared_ptr<Block> RTreeBlock(const std::vector<uint32_t>& keys, testimage::TreeShape shape = {}) {
  std::vector<testimage::RTreeEntry> entries;
  // The value differs from the key, so a test that reads one in place of the other fails.
  for (uint32_t key : keys) entries.push_back({key, key + 1});
  return MemoryTreeBlock(testimage::EncodeEPTreeBlock(12, 1, 9, entries, shape).bytes);
}

std::vector<uint32_t> KeysForward(const RTree& tree) {
  std::vector<uint32_t> keys;
  // The cap ends the loop if stepping never reaches end(). The largest tree here has 40 keys, so a
  // runaway walk shows up as a mismatch instead of a hang.
  for (auto it = tree.begin(); it != tree.end() && keys.size() < 1000; ++it) keys.push_back(it.key());
  return keys;
}

std::vector<uint32_t> KeysBackward(const RTree& tree) {
  std::vector<uint32_t> keys;
  for (auto it = tree.end(); it != tree.begin() && keys.size() < 1000;) {
    // Steps before reading, because end() stands past the last entry and has no key to give.
    --it;
    keys.push_back(it.key());
  }
  return keys;
}

TEST(PTree, EmptyTreeGivesOnePositionWithoutLeaf) {
  RTree tree(RTreeBlock({}));
  // With no entries, begin, end and both kinds of search must all compare equal, so a loop from
  // begin() to end() runs zero times.
  for (const auto& it : {tree.begin(), tree.end(), tree.find(5, false), tree.find(5, true)}) {
    EXPECT_FALSE(it.HasLeaf());
    EXPECT_EQ(it, tree.begin());
  }
}

struct FindCase {
  uint32_t key;
  bool exact;
  uint64_t index;  // in the one leaf 10, 20, 30; 3 is past its last entry
};

class PTreeFindInOneLeaf : public ::testing::TestWithParam<FindCase> {};

// A floor search stands on the last key not above the one sought: 25 gives index 1, the entry 20.
// When every key is larger it stands on the first entry, so 5 gives index 0 and not end(). An
// exact search that misses gives end(), index 3.
TEST_P(PTreeFindInOneLeaf, StandsOnTheFloorOrTheExactKey) {
  const FindCase& c = GetParam();
  RTree tree(RTreeBlock({10, 20, 30}));
  const auto it = tree.find(c.key, c.exact);
  ASSERT_TRUE(it.HasLeaf());
  EXPECT_EQ(it.leaf()->index, c.index);
  EXPECT_EQ(it == tree.end(), c.index == 3);
}

INSTANTIATE_TEST_SUITE_P(Keys, PTreeFindInOneLeaf,
                         ::testing::Values(FindCase{20, false, 1}, FindCase{20, true, 1}, FindCase{25, false, 1},
                                           FindCase{25, true, 3}, FindCase{5, false, 0}, FindCase{5, true, 3},
                                           FindCase{30, false, 2}, FindCase{99, false, 2}));

// Leaves of one entry under one inner node with separators 100 and 200.
TEST(PTree, FindTakesTheLastChildWhoseLowerKeyIsAtMostTheKey) {
  // One entry per leaf makes three leaves, and three children per inner node put them all under
  // one root, hence height 1.
  RTree tree(RTreeBlock({50, 100, 200}, {.leaf_fill = 1, .inner_fill = 3}));
  ASSERT_EQ(tree.GetHeader().height.get(), 1);
  // 150 lies between the separators and takes child 1; 200 equals its separator and takes child 2,
  // not the child before it. 99 and 20 are below both separators and take child 0, where 20 still
  // stands on 50.
  for (auto [key, child, found] : {std::tuple{150u, 1u, 100u}, {200u, 2u, 200u}, {99u, 0u, 50u}, {20u, 0u, 50u}}) {
    const auto it = tree.find(key, false);
    // The path has one step per inner level; its size is asserted first because the next line
    // indexes it.
    ASSERT_EQ(it.path().size(), 1u);
    EXPECT_EQ(it.path()[0].index, child) << key;
    EXPECT_EQ(it.key(), found) << key;
  }
}

// A leaf that lost its first entry keeps its separator: the search for a key between the two
// stands on that leaf's first entry, above the key.
TEST(PTree, FindBetweenAStaleSeparatorAndTheLeafsFirstKeyStandsOnTheLeaf) {
  auto bytes = testimage::EncodeEPTreeBlock(12, 1, 9, {}).bytes;
  const uint16_t root = testimage::TreeBlockNodeOffset(TreeBlockKind::kEPTree, 0);
  const uint16_t left = testimage::TreeBlockNodeOffset(TreeBlockKind::kEPTree, 1);
  const uint16_t right = testimage::TreeBlockNodeOffset(TreeBlockKind::kEPTree, 2);
  // An inner node has one more child than separators: keys below 30 go left, 30 and above go
  // right.
  testimage::PutInnerNode(bytes, root, std::vector<uint32_t>{30}, std::vector<uint16_t>{left, right});
  testimage::PutRTreeLeaf(bytes, left, std::vector<testimage::RTreeEntry>{{10, 1}, {20, 2}});
  testimage::PutRTreeLeaf(bytes, right, std::vector<testimage::RTreeEntry>{{50, 5}});
  // Written by hand because the block was encoded empty; the header has to name the root and
  // height for the nodes above to be reached.
  testimage::PutTreeHeader(bytes, testimage::EPTreeFooterOffset(12),
                           {.height = 1, .root_offset = root, .item_count = 3});
  RTree tree(MemoryTreeBlock(bytes));

  // 40 is not below 30, so the search goes right and stands on 50, although 20 in the left leaf is
  // the true floor. 25 goes left and finds 20.
  EXPECT_EQ(tree.find(40, false).key(), 50u);
  EXPECT_EQ(tree.find(25, false).key(), 20u);
  EXPECT_EQ(KeysForward(tree), (std::vector<uint32_t>{10, 20, 50}));
}

struct WalkCase {
  testimage::TreeShape shape;
  uint16_t height;  // of a tree of 40 entries in that shape
};

class PTreeWalk : public ::testing::TestWithParam<WalkCase> {};

// Steps cross leaves through as many inner levels as the tree has, both ways.
TEST_P(PTreeWalk, VisitsEveryKeyInOrderBothWays) {
  std::vector<uint32_t> keys;
  for (uint32_t k = 0; k < 40; ++k) keys.push_back(k * 7);  // key 0 is the first entry of the first leaf
  RTree tree(RTreeBlock(keys, GetParam().shape));
  ASSERT_EQ(tree.GetHeader().height.get(), GetParam().height);

  EXPECT_EQ(KeysForward(tree), keys);
  EXPECT_EQ(KeysBackward(tree), std::vector<uint32_t>(keys.rbegin(), keys.rend()));

  auto last = tree.end();
  --last;
  EXPECT_EQ(last.key(), keys.back());
  EXPECT_EQ(last.value(), keys.back() + 1);
  // Stepping forward from the last entry must give the same position as end(), or the loops above
  // would not stop there.
  EXPECT_EQ(++last, tree.end());

  auto first = tree.begin();
  EXPECT_TRUE(first.IsFirst());
  // Stepping back from the first entry leaves the iterator where it is.
  --first;
  EXPECT_EQ(first, tree.begin());
}

// Heights follow from the fills by rounding up. With 4 entries per leaf, 40 entries need 10
// leaves, then 2 inner nodes of up to 6 children, then 1 root: height 2. The second shape goes 20,
// 7, 3, 1 and the third 14, 7, 4, 2, 1.
INSTANTIATE_TEST_SUITE_P(Shapes, PTreeWalk,
                         ::testing::Values(WalkCase{{.leaf_fill = 4, .inner_fill = 6}, 2},
                                           WalkCase{{.leaf_fill = 2, .inner_fill = 3}, 3},
                                           WalkCase{{.leaf_fill = 3, .inner_fill = 2}, 4}));

// A zero key marks the end of the entries except in slot 0, where it is a real key. Here 0 and 2
// are both read, and the walk stops at the slot after 2.
TEST(PTree, LeafEntriesEndAtTheFirstZeroKeyAfterSlotZero) {
  auto bytes = testimage::EncodeEPTreeBlock(12, 1, 9, {}).bytes;
  const uint16_t leaf = testimage::TreeBlockNodeOffset(TreeBlockKind::kEPTree, 0);
  testimage::PutRTreeLeaf(bytes, leaf, std::vector<testimage::RTreeEntry>{{0, 7}, {2, 8}});
  testimage::PutTreeHeader(bytes, testimage::EPTreeFooterOffset(12),
                           {.height = 0, .root_offset = leaf, .item_count = 2});
  RTree tree(MemoryTreeBlock(bytes));
  EXPECT_EQ(KeysForward(tree), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(tree.find(0, true).value(), 7u);
}

// Keys are read in order; a node whose keys do not ascend is a damaged tree, wherever a
// search or a step meets it.
TEST(PTree, NodeWhoseKeysDoNotAscendIsACorruptedTree) {
  const uint16_t root = testimage::TreeBlockNodeOffset(TreeBlockKind::kEPTree, 0);
  const uint16_t left = testimage::TreeBlockNodeOffset(TreeBlockKind::kEPTree, 1);
  const uint16_t right = testimage::TreeBlockNodeOffset(TreeBlockKind::kEPTree, 2);
  const auto header = testimage::EPTreeFooterOffset(12);
  auto leaf = testimage::EncodeEPTreeBlock(12, 1, 9, {}).bytes;
  // 7 after 9 breaks the order. The height is 0, so this leaf is itself the root.
  testimage::PutRTreeLeaf(leaf, root, std::vector<testimage::RTreeEntry>{{5, 1}, {9, 2}, {7, 3}});
  testimage::PutTreeHeader(leaf, header, {.height = 0, .root_offset = root, .item_count = 3});
  auto inner = testimage::EncodeEPTreeBlock(12, 1, 9, {}).bytes;
  // Only the separators are out of order; both leaves below are well formed, so the error has to
  // come from reading the inner node.
  testimage::PutInnerNode(inner, root, std::vector<uint32_t>{50, 40}, std::vector<uint16_t>{left, right, right});
  testimage::PutRTreeLeaf(inner, left, std::vector<testimage::RTreeEntry>{{10, 1}});
  testimage::PutRTreeLeaf(inner, right, std::vector<testimage::RTreeEntry>{{60, 1}});
  testimage::PutTreeHeader(inner, header, {.height = 1, .root_offset = root, .item_count = 3});
  for (const auto& bytes : {leaf, inner}) {
    RTree tree(MemoryTreeBlock(bytes));
    EXPECT_EQ(freespace_test::ThrownError([&] { tree.begin(); }), OrvelError::kFreeBlocksAllocatorCorrupted);
    // In the leaf, 8 falls between 5 and 9, ahead of the misplaced 7, yet the search must still
    // report the damage instead of returning 5.
    EXPECT_EQ(freespace_test::ThrownError([&] { tree.find(8, false); }), OrvelError::kFreeBlocksAllocatorCorrupted);
  }
}

// An FTree entry is a start and a length code in units of the tree's size class.
TEST(PTree, FTreeEntryReadsAsAFreeExtentOfItsClass) {
  // Three extents of different classes share one block, and each must turn up only in the tree of
  // its own class.
  auto block =
      MemoryTreeBlock(testimage::EncodeFTreesBlock(12, {{.start = 4096, .blocks = 16384, .size_class = 3},
                                                        {.start = 4194304, .blocks = 67108864, .size_class = 6},
                                                        {.start = 9, .blocks = 1, .size_class = 0}})
                          .bytes);
  // The count comes back in blocks, as it was given to the encoder, not as the stored length code.
  EXPECT_EQ(*FTree(block, 3).begin(), (FreeExtent{4096, 16384, 3}));
  EXPECT_EQ(*FTree(block, 6).begin(), (FreeExtent{4194304, 67108864, 6}));
  EXPECT_EQ(*FTree(block, 0).begin(), (FreeExtent{9, 1, 0}));
  // No extent of class 1 was encoded, so its tree is empty even though the block holds entries for
  // other classes.
  EXPECT_TRUE(FTree(block, 1).empty());
}

}  // namespace
}  // namespace orvel
