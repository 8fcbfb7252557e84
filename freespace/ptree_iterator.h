#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "freespace/ptree_node.h"
#include "storage/orvel_error.h"

namespace orvel {

// One step of a path: a node handle and the child (inner node) or entry (leaf) it stands on.
// A leaf index equal to the leaf's count stands past its last entry.
template <typename Details>
struct PTreeNodePosition {
  std::shared_ptr<PTreeNode<Details>> node;
  uint64_t index = 0;
};

// A position in one tree: the inner nodes from the root down and the leaf. A position
// without a leaf belongs to an empty tree. Walks check that keys ascend strictly, so that a
// damaged tree is reported instead of walked in circles.
template <typename Inner, typename Leaf>
class PTreeIterator {
 public:
  using InnerPosition = PTreeNodePosition<Inner>;
  using LeafPosition = PTreeNodePosition<Leaf>;

  PTreeIterator() = default;
  PTreeIterator(const NodeRefCreator* tree, std::vector<InnerPosition> path, std::optional<LeafPosition> leaf)
      : tree_(tree), path_(std::move(path)), leaf_(std::move(leaf)), height_(path_.size()) {}

  // The position reached from the root at offset over height inner levels, taking at each
  // inner node the child that choose_child names and in the leaf the entry choose_entry names.
  template <typename ChooseChild, typename ChooseEntry>
  static PTreeIterator Descend(const NodeRefCreator* tree, uint16_t root_offset, std::size_t height,
                               ChooseChild choose_child, ChooseEntry choose_entry) {
    PTreeIterator result(tree, {}, std::nullopt);
    result.height_ = height;
    result.path_.reserve(height);
    result.DescendFrom(root_offset, choose_child, choose_entry);
    return result;
  }

  bool HasLeaf() const { return leaf_.has_value(); }
  // Stands on an entry: a leaf index below the leaf's count.
  bool HasEntry() const { return leaf_ && leaf_->index < leaf_->node->count(); }
  // At the first entry of the tree: child 0 all the way down and entry 0.
  bool IsFirst() const {
    if (!leaf_ || leaf_->index != 0) return false;
    for (const auto& step : path_)
      if (step.index != 0) return false;
    return true;
  }

  uint32_t key() const { return EntryNode().key(leaf_->index); }
  auto value() const { return EntryNode().value(leaf_->index); }
  auto operator*() const { return Leaf::ReadEntry(EntryNode(), leaf_->index, leaf_->node->ref().tree_index); }

  // To the next entry, or past the last one; a position without an entry stays where it is.
  PTreeIterator& operator++() {
    if (!HasEntry()) return *this;
    const uint32_t previous = key();
    if (++leaf_->index < leaf_->node->count()) return *this;
    for (std::size_t level = path_.size(); level-- > 0;) {
      InnerPosition& step = path_[level];
      if (step.index + 1 >= step.node->count()) continue;
      ++step.index;
      path_.resize(level + 1);
      DescendFrom(step.node->node().child(step.index), First{}, First{});
      if (key() <= previous) throw OrvelException(OrvelError::kFreeBlocksAllocatorCorrupted);
      return *this;
    }
    return *this;  // past the last entry of the last leaf: the end position
  }

  // To the previous entry; the first entry, and a position without a leaf, stay unchanged.
  PTreeIterator& operator--() {
    if (!leaf_) return *this;
    if (leaf_->index > 0) {
      if (leaf_->index > leaf_->node->count()) leaf_->index = leaf_->node->count();
      --leaf_->index;
      return *this;
    }
    const uint32_t previous = key();
    for (std::size_t level = path_.size(); level-- > 0;) {
      InnerPosition& step = path_[level];
      if (step.index == 0) continue;
      --step.index;
      path_.resize(level + 1);
      DescendFrom(step.node->node().child(step.index), Last{}, LastEntry{});
      if (key() >= previous) throw OrvelException(OrvelError::kFreeBlocksAllocatorCorrupted);
      return *this;
    }
    return *this;
  }

  // Equal when neither has a leaf, or both stand at one index of one leaf of one tree.
  bool operator==(const PTreeIterator& other) const {
    if (!leaf_ || !other.leaf_) return !leaf_ && !other.leaf_;
    return leaf_->node->ref() == other.leaf_->node->ref() && leaf_->index == other.leaf_->index;
  }

  const NodeRefCreator* tree() const { return tree_; }
  const std::vector<InnerPosition>& path() const { return path_; }
  const std::optional<LeafPosition>& leaf() const { return leaf_; }

  // Choices for Descend.
  struct First {
    template <typename Node>
    uint64_t operator()(const PTreeNode<Node>&) const {
      return 0;
    }
  };
  struct Last {
    template <typename Node>
    uint64_t operator()(const PTreeNode<Node>& node) const {
      return node.count() - 1;
    }
  };
  struct PastLast {
    uint64_t operator()(const PTreeNode<Leaf>& node) const { return node.count(); }
  };
  using LastEntry = Last;

 private:
  const Leaf& EntryNode() const {
    if (!HasEntry()) throw std::logic_error("PTreeIterator: no entry at this position");
    return leaf_->node->node();
  }

  // Descends from the node at offset down to the leaf, below the inner positions kept in path_.
  template <typename ChooseChild, typename ChooseEntry>
  void DescendFrom(uint16_t offset, ChooseChild choose_child, ChooseEntry choose_entry) {
    for (;;) {
      const NodeRef ref = tree_->CreateNodeRef(offset);
      if (path_.size() == height_) {
        auto leaf = std::make_shared<PTreeNode<Leaf>>(ref);
        CheckInRange(*leaf);
        const uint64_t index = choose_entry(*leaf);
        leaf_ = LeafPosition{std::move(leaf), index};
        return;
      }
      auto inner = std::make_shared<PTreeNode<Inner>>(ref);
      CheckInRange(*inner);
      const uint64_t index = choose_child(*inner);
      offset = inner->node().child(index);
      path_.push_back(InnerPosition{std::move(inner), index});
    }
  }

  // A node reached through the path holds keys from the separator of each child taken (child
  // 0 has none of its own) up to, not including, the separator of the next child. Erasing never
  // moves a separator, so a key outside that range belongs to a damaged tree, for instance one
  // whose two children name one node.
  template <typename Details>
  void CheckInRange(const PTreeNode<Details>& handle) const {
    if (handle.count() <= Details::kFirstKey) return;
    uint64_t low = 0;
    uint64_t high = uint64_t{1} << 32;
    for (const auto& step : path_) {
      const Inner& node = step.node->node();
      if (step.index > 0) low = std::max<uint64_t>(low, node.key(step.index));
      if (step.index + 1 < step.node->count()) high = std::min<uint64_t>(high, node.key(step.index + 1));
    }
    const Details& node = handle.node();
    if (node.key(Details::kFirstKey) < low || node.key(handle.count() - 1) >= high)
      throw OrvelException(OrvelError::kFreeBlocksAllocatorCorrupted);
  }

  const NodeRefCreator* tree_ = nullptr;
  std::vector<InnerPosition> path_;
  std::optional<LeafPosition> leaf_;
  std::size_t height_ = 0;  // inner levels of the tree
};

// A position that keeps its tree object alive. The position is released before the tree.
template <typename Tree>
struct OwningPTreeIterator {
  std::shared_ptr<Tree> tree;
  typename Tree::iterator iterator;
};

}  // namespace orvel
