#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "storage/big_endian.h"
#include "storage/block.h"

namespace orvel {

// The last 8 bytes of every tree block: the state of its node allocator.
struct TreeNodesAllocatorHeader {
  be16 first_free_run;  // node index of the first free run; the node count when none is free
  be16 nodes_in_use;
  be16 node_area_offset;  // byte offset of node 0
  be16 node_area_size;    // in bytes; the node count is this divided by the node size
};
static_assert(sizeof(TreeNodesAllocatorHeader) == 8);
static_assert(offsetof(TreeNodesAllocatorHeader, node_area_offset) == 4);

// The record in the first node of a run of free nodes; the other nodes of the run hold
// nothing meaningful.
struct FreeNodesRun {
  be32 zero;      // written 0 by Init only
  be32 next_run;  // node index of the next run, the node count after the last
  be16 length;    // nodes in the run, at least 1
  uint8_t unused[22];
};
static_assert(sizeof(FreeNodesRun) == 32);
static_assert(offsetof(FreeNodesRun, next_run) == 4 && offsetof(FreeNodesRun, length) == 8);

// The compile-time shape of a tree block: the record at its start, the record at its end
// (whose last 8 bytes are the TreeNodesAllocatorHeader) and the node size.
template <typename BlockHeader, typename BlockFooter, std::size_t NodeSize>
struct TreeNodesAllocatorArgs {
  using header_type = BlockHeader;
  using footer_type = BlockFooter;
  static constexpr std::size_t kHeaderSize = sizeof(BlockHeader);
  static constexpr std::size_t kFooterSize = sizeof(BlockFooter);
  static constexpr std::size_t kNodeSize = NodeSize;
  static_assert(kFooterSize >= sizeof(TreeNodesAllocatorHeader));
};

// The node area of one tree block: where its nodes lie, and the free-run list threaded
// through them. Every index and length read from the list is checked before it is used:
// a list that leaves the area, or whose runs do not ascend, is a corrupted allocator.
class NodeArea {
 public:
  static constexpr std::size_t kNodeSize = 32;

  // A block too small for its header and footer has no nodes at all.
  NodeArea(Block& block, std::size_t header_size, std::size_t footer_size);

  uint16_t offset() const { return offset_; }
  uint16_t size() const { return size_; }
  uint16_t NodesCount() const { return static_cast<uint16_t>(size_ / kNodeSize); }
  uint16_t NodeOffset(std::size_t index) const { return static_cast<uint16_t>(offset_ + kNodeSize * index); }
  // Whether offset names a node of the area: inside it and on a node boundary.
  bool IsNodeOffset(uint16_t offset) const;

  void Init(std::size_t footer_size);
  // Whether AllocNodes(count) would succeed; nothing is written.
  bool CanAllocNodes(std::size_t count) const;
  // The nodes of all free runs.
  std::size_t FreeNodesCount() const;
  std::optional<uint16_t> AllocNodes(std::size_t count);
  void FreeNode(uint16_t offset);

 private:
  struct Run {
    uint16_t index;
    uint32_t next;
    uint16_t length;
  };
  std::size_t HeaderOffset() const { return block_.DataSize() - sizeof(TreeNodesAllocatorHeader); }
  // The allocator header, after checking that it describes this very area.
  const TreeNodesAllocatorHeader& CheckedHeader() const;
  TreeNodesAllocatorHeader& MutableHeader();
  Run ReadRun(uint32_t index) const;
  FreeNodesRun& RunRecord(uint32_t index);

  Block& block_;
  uint16_t offset_;
  uint16_t size_;
};

// Hands out and takes back the 32-byte nodes of one tree block. All of its state lives in
// the block; the object only holds the block.
template <typename Args>
class TreeNodesAllocator {
 public:
  explicit TreeNodesAllocator(std::shared_ptr<Block> block) : block_(std::move(block)) {}

  // Turns the node area and the footer into their empty state: one run over every node, and
  // every tree header in front of the allocator header zeroed. The block header is kept.
  void Init() { Area().Init(Args::kFooterSize); }
  uint16_t NodeOffset(std::size_t index) const { return Area().NodeOffset(index); }
  std::size_t NodesCount() const { return Area().NodesCount(); }
  bool IsNodeOffset(uint16_t offset) const { return Area().IsNodeOffset(offset); }
  // The first of count consecutive free nodes, now in use; nothing when no run is long enough.
  std::optional<uint16_t> AllocNodes(std::size_t count) { return Area().AllocNodes(count); }
  bool CanAllocNodes(std::size_t count) const { return Area().CanAllocNodes(count); }
  std::size_t FreeNodesCount() const { return Area().FreeNodesCount(); }
  // Gives back the one node at offset; its bytes are left as they are.
  void FreeNode(uint16_t offset) { Area().FreeNode(offset); }

  const std::shared_ptr<Block>& block() const { return block_; }

 protected:
  NodeArea Area() const { return NodeArea(*block_, Args::kHeaderSize, Args::kFooterSize); }

  std::shared_ptr<Block> block_;
};

}  // namespace orvel
