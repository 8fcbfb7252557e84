/*
 * Checks the node allocator of free-space tree blocks on raw block bytes: first how a fresh block
 * is laid out, then how the runs of free nodes change as nodes are taken and given back. Each test
 * prepares a block in memory, lets the code under test change it, and reads the result from the
 * bytes through Bytes, Runs and NodesInUse, without calling the allocator again. An expected list
 * of runs therefore pins the stored links, their order and the merging of neighbours. Expectations
 * name nodes by index; Node turns these into the byte offsets that the allocator takes and
 * returns.
 */
#include "freespace/tree_nodes_allocator.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "freespace/ftree.h"
#include "freespace/ftrees.h"
#include "freespace/rtree.h"
#include "freespace_fixture.h"
#include "support/big_endian_bytes.h"
#include "support/freespace_builder.h"

namespace orvel {
namespace {

using freespace_test::MemoryTreeBlock;
using testimage::TreeBlockKind;

// Nothing here checks the range: offset + length must not exceed the size of the data.
std::vector<uint8_t> Bytes(std::span<const uint8_t> data, std::size_t offset, std::size_t length) {
  return {data.begin() + static_cast<std::ptrdiff_t>(offset),
          data.begin() + static_cast<std::ptrdiff_t>(offset + length)};
}

struct InitCase {
  TreeBlockKind kind;
  uint32_t log2_size;
  std::vector<uint8_t> allocator_header;  // the block's last 8 bytes
  std::vector<uint8_t> first_run;         // the first 10 bytes of node 0
};

class TreeBlockInit : public ::testing::TestWithParam<InitCase> {};

// The block initialisers leave one free run over the whole node area, every tree empty and
// the block header untouched.
TEST_P(TreeBlockInit, WritesOneRunAndEmptyTreesAndKeepsTheHeader) {
  const InitCase& c = GetParam();
  const std::size_t size = std::size_t{1} << c.log2_size;
  // The 0xAA fill makes a byte that the initialiser leaves alone differ from one that it sets to
  // zero.
  auto block = MemoryTreeBlock(std::vector<uint8_t>(size, 0xAA));
  const std::size_t header_size = testimage::TreeBlockNodeAreaOffset(c.kind);
  // Both sizes include the 8-byte allocator header at the very end, so the part compared
  // separately below is 56 or 24 bytes long.
  const std::size_t footer_size = c.kind == TreeBlockKind::kFTrees ? 64 : 32;
  if (c.kind == TreeBlockKind::kFTrees) {
    FTrees(block).InitBlock();
  } else {
    RTree(block).InitBlock(1, 1);
  }

  const auto data = block->Data();
  EXPECT_EQ(Bytes(data, size - 8, 8), c.allocator_header);
  EXPECT_EQ(Bytes(data, header_size, 10), c.first_run);
  std::vector<uint8_t> footer(footer_size - 8, 0);
  if (c.kind == TreeBlockKind::kEPTree) {
    footer[11] = 1;  // own block number 1
    footer[12] = 1;  // level 1
  }
  EXPECT_EQ(Bytes(data, size - footer_size, footer_size - 8), footer);
  EXPECT_EQ(Bytes(data, 0, header_size), std::vector<uint8_t>(header_size, 0xAA));
  // The second node keeps the fill: the free run is recorded in its first node alone, however long
  // it is.
  EXPECT_EQ(Bytes(data, header_size + 32, 32), std::vector<uint8_t>(32, 0xAA));
  EXPECT_TRUE(block->IsDirty());

  if (c.kind == TreeBlockKind::kFTrees) {
    FTrees trees(block);
    for (std::size_t i = 0; i < kSizeClassesCount; ++i) EXPECT_TRUE(trees[i].empty()) << i;
    EXPECT_EQ(trees.begin(), trees.end());
  } else {
    EXPECT_TRUE(RTree(block).empty());
  }
}

// A 4 KiB FTrees block has 4096 - 32 - 64 = 4000 bytes (0x0FA0) for nodes, which is 125 (0x7D)
// nodes of 32 bytes. An EPTree block has 4096 - 40 - 32 = 4024 (0x0FB8), again 125 nodes with 24
// bytes left over. At 8 KiB both kinds hold 253 (0xFD). The run record shows that number twice: as
// the next run, where it ends the list, and as the length.
INSTANTIATE_TEST_SUITE_P(
    FTreesAndEPTreeBlocks, TreeBlockInit,
    ::testing::Values(
        InitCase{
            TreeBlockKind::kFTrees, 12, {0, 0, 0, 0, 0x00, 0x20, 0x0F, 0xA0}, {0, 0, 0, 0, 0, 0, 0, 0x7D, 0, 0x7D}},
        InitCase{
            TreeBlockKind::kFTrees, 13, {0, 0, 0, 0, 0x00, 0x20, 0x1F, 0xA0}, {0, 0, 0, 0, 0, 0, 0, 0xFD, 0, 0xFD}},
        InitCase{
            TreeBlockKind::kEPTree, 12, {0, 0, 0, 0, 0x00, 0x28, 0x0F, 0xB8}, {0, 0, 0, 0, 0, 0, 0, 0x7D, 0, 0x7D}},
        InitCase{
            TreeBlockKind::kEPTree, 13, {0, 0, 0, 0, 0x00, 0x28, 0x1F, 0xB8}, {0, 0, 0, 0, 0, 0, 0, 0xFD, 0, 0xFD}}));

// Reads the run list of a 4 KiB FTrees block: (first node, length) of each run.
std::vector<std::pair<uint32_t, uint32_t>> Runs(const Block& block) {
  const auto data = block.Data();
  const uint32_t nodes = testimage::TreeBlockNodeCount(TreeBlockKind::kFTrees, 12);
  std::vector<std::pair<uint32_t, uint32_t>> runs;
  // A run index at or above the node count ends the list. The size limit stops a list that loops,
  // so that a broken link shows up as a failed comparison and not as a hang. The head is stored in
  // 16 bits, the links between runs in 32.
  for (uint32_t run = testimage::GetBe16(data, data.size() - 8); run < nodes && runs.size() <= nodes;) {
    const std::size_t record = testimage::TreeBlockNodeOffset(TreeBlockKind::kFTrees, run);
    runs.emplace_back(run, testimage::GetBe16(data, record + 8));
    run = testimage::GetBe32(data, record + 4);
  }
  return runs;
}
uint16_t NodesInUse(const Block& block) { return testimage::GetBe16(block.Data(), block.DataSize() - 6); }

// Takes a node index and gives its byte offset in a 4 KiB FTrees block.
uint16_t Node(uint32_t index) { return testimage::TreeBlockNodeOffset(TreeBlockKind::kFTrees, index); }

using FTreesNodes = TreeNodesAllocator<FTreesAllocatorArgs>;

TEST(TreeNodesAllocator, AllocationShrinksTheFirstRunAndFreeingMergesItBack) {
  auto block = MemoryTreeBlock(testimage::EncodeFTreesBlock(12, {}).bytes);
  FTreesNodes nodes(block);

  // The two nodes come off the front of the run of 125, so the run now starts at node 2 with 123
  // left.
  EXPECT_EQ(nodes.AllocNodes(2), Node(0));
  EXPECT_EQ(Runs(*block), (std::vector<std::pair<uint32_t, uint32_t>>{{2, 123}}));
  EXPECT_EQ(NodesInUse(*block), 2);

  nodes.FreeNode(Node(0));  // node 1 is still in use: no merge
  EXPECT_EQ(Runs(*block), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {2, 123}}));
  nodes.FreeNode(Node(1));  // joins both runs
  EXPECT_EQ(Runs(*block), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 125}}));
  EXPECT_EQ(NodesInUse(*block), 0);
}

TEST(TreeNodesAllocator, FreeingLinksANewRunBetweenItsNeighboursOrJoinsTheNextOne) {
  auto block = MemoryTreeBlock(testimage::EncodeFTreesBlock(12, {}).bytes);
  FTreesNodes nodes(block);
  // Nodes 0 to 12 are in use from here on, which leaves the run {13, 112} behind them.
  ASSERT_EQ(nodes.AllocNodes(13), Node(0));

  nodes.FreeNode(Node(0));
  nodes.FreeNode(Node(5));
  EXPECT_EQ(Runs(*block), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {5, 1}, {13, 112}}));
  // Node 12 touches the run at 13, so that run moves its start down to 12 and grows to 113.
  nodes.FreeNode(Node(12));
  EXPECT_EQ(Runs(*block), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {5, 1}, {12, 113}}));
  // Node 6 directly follows the run {5, 1} and extends it. Node 7 is still in use, so the run at
  // 12 stays apart.
  nodes.FreeNode(Node(6));
  EXPECT_EQ(Runs(*block), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 1}, {5, 2}, {12, 113}}));
  EXPECT_EQ(NodesInUse(*block), 13 - 4);
}

struct AllocCase {
  const char* name;
  // Must hold at least one run, in ascending order and not touching one another; the test takes
  // the list head from the first.
  std::vector<std::pair<uint32_t, uint16_t>> runs;  // first node, length
  std::size_t request;
  // Empty when the request must fail; runs_after is then not looked at.
  std::optional<uint32_t> first_node;  // of the nodes handed out
  std::vector<std::pair<uint32_t, uint32_t>> runs_after;
};

class TreeNodesAllocation : public ::testing::TestWithParam<AllocCase> {};

// Nodes come from the first run that is long enough, never from two runs together.
TEST_P(TreeNodesAllocation, TakesFirstFitFromOneRun) {
  const AllocCase& c = GetParam();
  auto bytes = testimage::EncodeFTreesBlock(12, {}).bytes;
  const uint32_t nodes_count = testimage::TreeBlockNodeCount(TreeBlockKind::kFTrees, 12);
  uint16_t free_nodes = 0;
  for (std::size_t r = 0; r < c.runs.size(); ++r) {
    const uint32_t next = r + 1 < c.runs.size() ? c.runs[r + 1].first : nodes_count;
    testimage::PutFreeRun(bytes, Node(c.runs[r].first), next, c.runs[r].second);
    free_nodes = static_cast<uint16_t>(free_nodes + c.runs[r].second);
  }
  // Nodes outside the listed runs count as in use: with runs {0, 2} and {3, 2} that is 125 - 4 =
  // 121.
  testimage::PutNodeAllocatorHeader(bytes, {.first_free_run = static_cast<uint16_t>(c.runs[0].first),
                                            .nodes_in_use = static_cast<uint16_t>(nodes_count - free_nodes),
                                            .node_area_offset = 32,
                                            .node_area_size = 4000});
  auto block = MemoryTreeBlock(bytes);
  FTreesNodes nodes(block);

  const auto offset = nodes.AllocNodes(c.request);
  if (!c.first_node) {
    EXPECT_EQ(offset, std::nullopt);
    // A refused request must leave every byte of the block as it was, the count of nodes in use
    // included.
    EXPECT_EQ(Bytes(block->Data(), 0, block->DataSize()), bytes);
    return;
  }
  EXPECT_EQ(offset, Node(*c.first_node));
  EXPECT_EQ(Runs(*block), c.runs_after);
  EXPECT_EQ(NodesInUse(*block), nodes_count - free_nodes + c.request);
}

// In TooShortRunsFail four nodes are free in total, yet a request for three fails, since node 2
// separates the runs. In FrontOfLaterRun the run at 0 is too short, so nodes 3 and 4 are taken and
// {5, 3} remains, with the link from run 0 now leading to 5.
INSTANTIATE_TEST_SUITE_P(
    Runs, TreeNodesAllocation,
    ::testing::Values(AllocCase{"TooShortRunsFail", {{0, 2}, {3, 2}}, 3, std::nullopt, {}},
                      AllocCase{"WholeFirstRun", {{0, 2}, {3, 2}}, 2, 0, {{3, 2}}},
                      AllocCase{"WholeLaterRunLinksItsNeighbours", {{0, 1}, {3, 2}, {9, 4}}, 2, 3, {{0, 1}, {9, 4}}},
                      AllocCase{"FrontOfLaterRun", {{0, 1}, {3, 5}}, 2, 3, {{0, 1}, {5, 3}}},
                      AllocCase{"WholeLastRunEmptiesTheList", {{7, 2}}, 2, 7, {}}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace orvel
