#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "freespace/ptree_iterator.h"
#include "freespace/ptree_node.h"
#include "freespace/tree_nodes_allocator.h"
#include "storage/orvel_error.h"

namespace orvel {

// The B+-tree of 32-byte nodes kept inside one tree block. Nodes link their children by byte
// offsets in the block; the tree's header lies in the block's footer, where the instance says.
template <typename Inner, typename Leaf, typename Args>
class PTree : public NodeRefCreator, public TreeNodesAllocator<Args> {
 public:
  using iterator = PTreeIterator<Inner, Leaf>;
  // Trees of more inner levels than this are never built.
  static constexpr uint16_t kMaxHeight = 4;

  explicit PTree(std::shared_ptr<Block> block) : TreeNodesAllocator<Args>(std::move(block)) {}

  NodeRef CreateNodeRef(uint16_t offset) const override {
    if (!this->IsNodeOffset(offset)) throw OrvelException(OrvelError::kFreeBlocksAllocatorCorrupted);
    return NodeRef{this->block_.get(), offset, GetTreeIndex()};
  }
  virtual uint16_t GetTreeIndex() const { return 0; }
  virtual PTreeHeader& GetMutableHeader() = 0;
  virtual const PTreeHeader& GetHeader() const = 0;

  bool empty() const { return GetHeader().items_count.get() == 0; }

  iterator begin() const {
    if (empty()) return iterator(this, {}, std::nullopt);
    return iterator::Descend(this, GetHeader().root_offset.get(), CheckedHeight(), typename iterator::First{},
                             typename iterator::First{});
  }

  iterator end() const {
    if (empty()) return iterator(this, {}, std::nullopt);
    return iterator::Descend(this, GetHeader().root_offset.get(), CheckedHeight(), typename iterator::Last{},
                             typename iterator::PastLast{});
  }

  // In each inner node the last child whose lower key is at most key. In the leaf, without
  // exact: the entry with the greatest key not above key, or entry 0 when every key of the
  // leaf is above it; with exact: the entry equal to key, or the position past the leaf's
  // last entry. Separators are not raised when a leaf loses its first entry, so the leaf
  // reached may begin above key although the leaf before it holds keys below.
  iterator find(uint32_t key, bool exact) const {
    if (empty()) return iterator(this, {}, std::nullopt);
    auto choose_child = [key](const PTreeNode<Inner>& node) -> uint64_t {
      return UpperBound(node, key) - 1;  // child 0 always qualifies
    };
    auto choose_entry = [key, exact](const PTreeNode<Leaf>& node) -> uint64_t {
      const uint64_t at_most = UpperBound(node, key);
      if (!exact) return at_most == 0 ? 0 : at_most - 1;
      return at_most > 0 && node.node().key(at_most - 1) == key ? at_most - 1 : node.count();
    };
    return iterator::Descend(this, GetHeader().root_offset.get(), CheckedHeight(), choose_child, choose_entry);
  }

  iterator FindInsertPosition(uint32_t key) const { return find(key, false); }

 private:
  std::size_t CheckedHeight() const {
    const uint16_t height = GetHeader().height.get();
    if (height > kMaxHeight) throw OrvelException(OrvelError::kFreeBlocksAllocatorCorrupted);
    return height;
  }

  // The number of leading slots of the node (inner: counting child 0) whose key is at most key.
  template <typename Node>
  static uint64_t UpperBound(const PTreeNode<Node>& node, uint32_t key) {
    uint64_t low = Node::kFirstKey;
    uint64_t high = node.count();
    while (low < high) {
      const uint64_t middle = low + (high - low) / 2;
      if (node.node().key(middle) <= key) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    return low;
  }
};

}  // namespace orvel
